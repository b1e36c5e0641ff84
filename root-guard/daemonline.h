#pragma once

#include "system/guardprotocol.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <memory>

#include <sys/types.h>

class ViewPeer;

// The guard's line to the daemon: connected to the daemon's socket (checked
// to be the daemon's account), again every RetryMilliseconds while it is
// not. It passes on what the daemon orders; the guard says nothing back.
class DaemonLine : public QObject
{
    Q_OBJECT

public:
    static constexpr int RetryMilliseconds = 500;

    // What the daemon last said of the PC; Unknown while not connected.
    enum class State { Unknown, Locked, Unlocked, Released };

    DaemonLine(QByteArray path, uid_t daemonUid, QObject *parent = nullptr);
    ~DaemonLine() override;

    void start();
    State state() const { return m_state; }

signals:
    void stateChanged(DaemonLine::State state);
    // A command line (Kind::Hook) or the web link (Kind::OpenLink) to run as
    // the customer.
    void runForCustomer(const GuardProtocol::Message &message);
    void powerOrdered(GuardProtocol::Request request);

private:
    void connectNow();
    void take(const QByteArray &packet);
    void lost(const QByteArray &why);
    void setState(State state);

    QByteArray m_path;
    uid_t m_daemonUid;
    std::unique_ptr<ViewPeer> m_peer;
    QTimer m_retry;
    State m_state = State::Unknown;
    QByteArray m_lastError;
};
