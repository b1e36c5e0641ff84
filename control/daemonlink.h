#pragma once

#include "system/viewprotocol.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <sys/types.h>

class LockScreen;
class MessageScreens;
class SessionScreen;
class ViewPeer;

// A view's end of the line to the daemon: the greeter and the session window
// show through it what the daemon decides, and report through it what the
// customer or the attendant did. It connects to the daemon's socket, and
// again every half second while it cannot (the daemon restarted, or not up
// yet); each time it is sent the whole record anew. It carries each field of
// a record out on the screens it has, and each message where the daemon
// placed it; it decides nothing. A packet that is not a message of the
// daemon's, or a daemon of the wrong account, ends that connection, never
// the view.
class DaemonLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int RetryInterval = 500;

    // The screens this view shows; null for those it has not.
    DaemonLink(const QByteArray &socketPath, uid_t daemonUid, LockScreen *lockScreen,
               SessionScreen *sessionScreen, MessageScreens *messages, QObject *parent = nullptr);
    ~DaemonLink() override;

    // Connects now, then keeps connected.
    void start();
    bool isConnected() const;
    // Locked as the daemon last said; locked until it has said anything.
    bool isLocked() const { return m_shown.locked; }
    // Why the last connection failed or ended, for the log.
    QByteArray lastError() const { return m_lastError; }

public slots:
    void startClicked();
    void passwordShortcutPressed();
    void passwordEntered(const QString &password);
    // Logout, once the customer has confirmed it.
    void logoutConfirmed();
    void webLinkClicked(const QString &text);

signals:
    void connectedChanged(bool connected);
    // The daemon said locked or unlocked (also as the first state it sends).
    void lockedChanged(bool locked);
    void refused(const QByteArray &reason);

private:
    void connectToDaemon();
    void dropConnection(const QByteArray &reason);
    void takePacket(const QByteArray &packet);
    void applyState(const ViewProtocol::StateChange &change);
    void applyLockState(bool wasLocked);
    void applyToLockScreen(LockScreen &lock, ViewRecord::Fields fields);
    void applyToSessionScreen(SessionScreen &session, ViewRecord::Fields fields);
    void applyMessage(const ViewProtocol::ShownMessage &message);
    void send(ViewProtocol::Event kind, const QByteArray &argument = {});

    QByteArray m_socketPath;
    uid_t m_daemonUid;
    LockScreen *m_lockScreen;
    SessionScreen *m_sessionScreen;
    MessageScreens *m_messages;
    ViewPeer *m_peer = nullptr;
    QTimer m_retry;
    // What the daemon last said, across its restarts.
    ViewState m_shown;
    bool m_lockedSaid = false;
    // orbin.ini's settings, applied once each: the windows take them once.
    bool m_timeRowHidden = false, m_priceRowHidden = false, m_limitRowHidden = false;
    QByteArray m_backgroundApplied;
    QByteArray m_logoApplied;
    QByteArray m_lastError;
};
