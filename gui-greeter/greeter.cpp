/*
 * Runs the lock screen as the display manager's greeter and links four parts: the lock window's
 * clicks and password go to the daemon link; the daemon's lock changes decide whether the session
 * starts; the display manager starts it or reports a failure; the message board shows the daemon's
 * messages. A failed start re-arms a single-shot 2 s retry that goes through the same checks, so
 * nothing starts if the daemon has locked again meanwhile. A 1 s timer, independent of the daemon,
 * polls the refused-session file and switches the out-of-order screen.
 */
#include "gui-greeter/greeter.h"

#include <cstdio>
#include <unistd.h>

Greeter::Greeter(const QByteArray &socketPath, uid_t daemonUid, bool withDisplayManager, QObject *parent)
    : QObject(parent), m_withDisplayManager(withDisplayManager),
      m_daemon(socketPath, daemonUid, &m_lockWindow, nullptr, this)
{
    // The display manager ends the greeter as the session starts: until then
    // the lock screen says so, instead of leaving a bare display.
    m_lockWindow.setKeptUntilSessionStarts(withDisplayManager);
    connect(&m_lockWindow, &LockWindow::startClicked, &m_daemon, &DaemonLink::startClicked);
    connect(&m_lockWindow, &LockWindow::passwordShortcutPressed, &m_daemon, &DaemonLink::passwordShortcutPressed);
    connect(&m_lockWindow, &LockWindow::passwordEntered, &m_daemon, &DaemonLink::passwordEntered);

    m_refusalCheck.setInterval(RefusalCheckInterval);
    connect(&m_refusalCheck, &QTimer::timeout, this, &Greeter::checkRefusal);
    m_retry.setSingleShot(true);
    m_retry.setInterval(SessionRetryInterval);
    connect(&m_retry, &QTimer::timeout, this, &Greeter::startSession);
    connect(&m_daemon, &DaemonLink::lockedChanged, this, [this](bool locked) {
        // In place only without a display manager, because with one the greeter is ended as the
        // session starts; from then on the message overrides drop the daemon's messages.
        m_sessionInPlace = !locked && !m_withDisplayManager;
        if (m_sessionInPlace)
            m_messages.closeAll();
        // Each unlock tries a start at once; with a display manager connected, startSession only
        // acts while the daemon still reports unlocked.
        if (!locked)
            startSession();
    });
    connect(&m_displayManager, &DisplayManager::sessionFailed, this, [this](const QByteArray &reason) {
        std::fprintf(stderr, "orbin-greeter: %s\n", reason.constData());
        // Single-shot and restarted on each failure, so at most one retry is pending, 2 s after
        // the latest failure.
        m_retry.start();
    });
    connect(&m_displayManager, &DisplayManager::sessionStarted, this,
            [] { std::fprintf(stderr, "orbin-greeter: session started\n"); });
}

bool Greeter::start(QByteArray &error)
{
    // Locked before anything is known: the lock gives way only when the
    // daemon says a session is open.
    m_lockWindow.showLocked();
    if (m_withDisplayManager) {
        if (!m_displayManager.connectToDisplayManager(error))
            return false;
        std::fprintf(stderr, "orbin-greeter: %s for %s, session %s\n",
                     m_displayManager.isLockRequest() ? "lock request" : "greeter",
                     m_displayManager.customerAccount().constData(), m_displayManager.sessionName().constData());
    }
    // Checked once before the timer runs, so a refusal already on file shows at once instead of
    // after the first 1 s tick.
    checkRefusal();
    m_refusalCheck.start();
    // The daemon link starts only after the display manager has answered; when connecting fails,
    // start returns false before the timer or the daemon is started.
    m_daemon.start();
    return true;
}

// A session the PC refused (its clean start failed): out of order until one
// starts.
void Greeter::checkRefusal()
{
    const bool refused = ::access(RefusedSessionFile, F_OK) == 0;
    // Only a change is logged and shown, so a file that stays put is not reported every second.
    if (refused == m_outOfOrder)
        return;
    m_outOfOrder = refused;
    std::fprintf(stderr, "orbin-greeter: %s\n",
                 refused ? "out of order: the customer's last session was refused (see the journal)"
                         : "in order again");
    m_lockWindow.showOutOfOrder(refused);
}

void Greeter::startSession()
{
    // Without a display manager this never starts anything.
    if (m_withDisplayManager && m_daemon.isConnected() && !m_daemon.isLocked())
        m_displayManager.startCustomerSession();
}

int Greeter::openCount() const
{
    return m_messages.openCount();
}

void Greeter::openMessage(const QByteArray &text)
{
    // Messages arriving while the session runs in place are dropped, not kept for later.
    if (!m_sessionInPlace)
        m_messages.openMessage(text);
}

void Greeter::addToNewest(const QByteArray &text)
{
    if (!m_sessionInPlace)
        m_messages.addToNewest(text);
}

void Greeter::closeAll()
{
    // Passed through even with a session in place, so nothing stays open.
    m_messages.closeAll();
}

void Greeter::setLook(Look look)
{
    m_messages.setLook(look);
}
