#pragma once

#include "root-guard/customercommand.h"
#include "system/logind.h"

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
    // A command line or the web link to run as the customer.
    void runForCustomer(const CustomerCommand &command);
    void powerOrdered(Logind::PowerAction action);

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
