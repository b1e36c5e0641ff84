#pragma once

#include "control/daemonlink.h"
#include "gui-greeter/displaymanager.h"
#include "windows/lockwindow.h"
#include "windows/messagewindow.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

// The lock screen as the display manager's greeter: locked before anything
// is known, showing what the daemon says, out of order while the customer's
// last session was refused, and starting the customer's session through
// the display manager when the daemon unlocks (again every 2 s while it
// does not start). Without the display manager it shows nothing while the
// session it would have started runs, as the display manager's greeter is
// gone by then: the server's messages go to the session window.
class Greeter : public QObject, private MessageScreens
{
    Q_OBJECT

public:
    // Where the PAM step leaves the reason it refused the customer's
    // session (removed once one starts), and how often it is looked at.
    static constexpr const char *RefusedSessionFile = "/run/orbin-session-refused";
    static constexpr int RefusalCheckInterval = 1000;
    static constexpr int SessionRetryInterval = 2000;

    // Without the display manager the lock only hides where it would start
    // the session (development and the tests).
    Greeter(const QByteArray &socketPath, uid_t daemonUid, bool withDisplayManager, QObject *parent = nullptr);

    // Shows the lock, connects to the display manager and to the daemon.
    // False (with `error`) when the display manager cannot be reached.
    bool start(QByteArray &error);

private:
    void checkRefusal();
    void startSession();

    // The daemon's messages, shown on the message board unless the session
    // runs in the greeter's place.
    int openCount() const override;
    void openMessage(const QByteArray &text) override;
    void addToNewest(const QByteArray &text) override;
    void closeAll() override;
    void setLook(Look look) override;

    bool m_withDisplayManager;
    LockWindow m_lockWindow;
    MessageBoard m_messages;
    DisplayManager m_displayManager;
    DaemonLink m_daemon;
    QTimer m_refusalCheck;
    QTimer m_retry;
    bool m_outOfOrder = false;
    bool m_sessionInPlace = false;
};
