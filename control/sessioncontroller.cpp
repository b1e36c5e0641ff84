#include "control/sessioncontroller.h"

#include "control/screens.h"
#include "core/cafestate.h"
#include "core/logfile.h"
#include "core/sessiontype.h"
#include "core/texthelpers.h"
#include "system/machineactions.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

// Debug output only when asked for: QT_LOGGING_RULES="orbin.*.debug=true".
Q_LOGGING_CATEGORY(lcSession, "orbin.session", QtWarningMsg)

using namespace std::chrono;

namespace {
// The most of a server's text that one log entry quotes.
constexpr qsizetype LoggedTextLimit = 300;

// The server's text on one line of the log: line breaks as " | ", other
// control characters as \xNN, cut at the limit.
QByteArray quotedForLog(const QByteArray &text)
{
    QByteArray line;
    const QByteArray oneLine = QByteArray(text).replace("\r\n", " | ");
    for (const char c : oneLine) {
        if (line.size() >= LoggedTextLimit) {
            line += "...";
            break;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            line += "\\x" + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
        else
            line += c;
    }
    return line;
}
} // namespace

QByteArray commandLogText(Server::Command command, const QByteArray &argument, const CafeState &state)
{
    using Server::Command;
    switch (command) {
    case Command::Login:
        return "LOGIN: the session is open";
    case Command::Logout:
        return "LOGOUT: the session has ended; the PC is locked";
    case Command::Pay:
        return state.loginEnabled ? "PAY: paid; Start is offered"
                                  : "PAY: paid; Start stays hidden (LOGIN is off in orbin.ini)";
    case Command::Message: {
        QByteArray sender;
        QByteArray body;
        splitMessageText(argument, sender, body);
        return "MESSAGE from " + (sender.isEmpty() ? QByteArray("(no sender)") : quotedForLog(sender)) + ": "
               + quotedForLog(body);
    }
    case Command::Reboot:
        return "REBOOT: the PC restarts";
    case Command::Shutdown:
        return "SHUTDOWN: the PC powers off";
    case Command::Kill:
        return "KILL: the PC is released; nothing of Orbin decides until the next boot";
    default:
        return {};
    }
}

SessionController::SessionController(CafeState &state, ServerLink &link, ServerSender &sender,
                                     MachineActions &machine, LockScreen &lockScreen,
                                     SessionScreen &sessionScreen, MessageScreens &messages)
    : m_state(state), m_link(link), m_sender(sender), m_machine(machine), m_lockScreen(lockScreen),
      m_sessionScreen(sessionScreen), m_messages(messages),
      m_terminate([] { QCoreApplication::exit(0); }),
      m_clock([] { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()); })
{
    m_attemptPauseTimer = new QTimer(this);
    m_attemptPauseTimer->setSingleShot(true);
    m_attemptPauseTimer->setTimerType(Qt::PreciseTimer);
    connect(m_attemptPauseTimer, &QTimer::timeout, this, &SessionController::updateAttemptPause);

    m_offlineLockTimer = new QTimer(this);
    m_offlineLockTimer->setObjectName(QStringLiteral("offlineLock"));
    m_offlineLockTimer->setSingleShot(true);
    connect(m_offlineLockTimer, &QTimer::timeout, this, [this] {
        logText("No server for " + QByteArray::number(m_state.offlineLockMilliseconds / 60000.0, 'g', 6)
                    + " minutes during a session: the PC is locked (OFFLINELOCK)",
                LogSizeLimit);
        lockWorkstation();
    });

    // The lock goes up all the same; whoever looks at the screen or the log
    // is told why it does not hold.
    if (isWaylandSession(qgetenv("XDG_SESSION_TYPE"), qgetenv("WAYLAND_DISPLAY"))) {
        m_lockScreen.showCannotLockNotice();
        logText(QByteArrayLiteral("Wayland session: this PC cannot be locked. No program can grab "
                                  "the keyboard and the pointer or keep its window above the "
                                  "others there; log in to an X11 (Xorg) session instead"),
                LogSizeLimit);
    }
    m_lockScreen.showOffline();
}

SessionController::~SessionController() = default;

void SessionController::start()
{
    readConfiguration();
    m_link.start();
    lockWorkstation();
}

void SessionController::readConfiguration()
{
    if (m_configurationRead)
        return;
    m_configurationRead = true;
    try {
        loadConfigurationFile(configurationFileName(ProgramPath), m_state, *this);
        if (!m_state.serverHost.isEmpty())
            m_link.setHost(m_state.serverHost);
    } catch (const std::exception &error) {
        logException(error, LogSizeLimit);
    }
}

// Another program may hold the port for a while: tried again at every lock
// until it is had.
void SessionController::startListener()
{
    if (m_listenerStarted)
        return;
    try {
        m_link.startListening();
        m_listenerStarted = true;
    } catch (const std::exception &error) {
        logException(error, LogSizeLimit);
    }
}

bool SessionController::isLocked() const
{
    return m_lockScreen.isLocked();
}

bool SessionController::holdsKeyboard() const
{
    return m_lockScreen.holdsKeyboard();
}

void SessionController::linkStateChanged(ServerLink::State state)
{
    const bool connected = state == ServerLink::State::Connected;
    m_sessionScreen.setServerOffline(!connected);
    watchOfflineLock();
    // Connected: the host name on the status line, "Initialization ..." gone
    // for good. Anything else: offline. The Start button waits for the next
    // PAY either way.
    m_lockScreen.setStartOffered(false);
    if (connected) {
        m_lockScreen.hideWaitPanel();
        m_lockScreen.showHostName(ServerLink::hostName());
    } else {
        m_lockScreen.showOffline();
    }
}

void SessionController::performCommand(Server::Command command, const QByteArray &argument)
{
    qCDebug(lcSession) << "server command" << command;
    if (const QByteArray text = commandLogText(command, argument, m_state); !text.isEmpty())
        logText(text, LogSizeLimit);
    using Server::Command;
    switch (command) {
    case Command::Login:
        unlockWorkstation();
        break;
    case Command::Logout:
        lockWorkstation();
        break;
    case Command::Pay:
        m_lockScreen.setStartOffered(m_state.loginEnabled);
        break;
    case Command::OnLogin:
        m_machine.runShellCommand(m_state.onLoginCommand);
        break;
    case Command::OnLogout:
        m_machine.runShellCommand(m_state.onLogoutCommand);
        break;
    case Command::OnUndo:
        m_machine.runShellCommand(m_state.onUndoCommand);
        break;
    case Command::OnPay:
        m_machine.runShellCommand(m_state.onPayCommand);
        break;
    case Command::Time:
        m_sessionScreen.setTime(argument);
        break;
    case Command::Price:
        m_sessionScreen.setPrice(argument);
        break;
    case Command::Limit:
        m_sessionScreen.showLimit(argument);
        break;
    case Command::Message:
        showMessage(argument);
        break;
    case Command::Password:
        m_state.exitPassword = argument;
        break;
    // Paid time ends here, and the machine may take seconds to go down
    // (logind waits for the programs that delay a shutdown): locked first,
    // so that the desktop does not stay on show meanwhile.
    case Command::Reboot:
        lockWorkstation();
        m_machine.rebootMachine();
        break;
    case Command::Shutdown:
        lockWorkstation();
        m_machine.powerOffMachine();
        break;
    case Command::Kill:
        closeProgram();
        break;
    }
}

void SessionController::lockWorkstation()
{
    m_unlocked = false;
    m_offlineLockTimer->stop();
    m_lockScreen.showLocked();
    startListener();
    m_messages.closeAll();
    m_sessionScreen.hideSession();
}

void SessionController::unlockWorkstation()
{
    m_wrongPasswords = 0; // a running pause goes on to its end
    m_lockScreen.hideUnlocked();
    m_sessionScreen.showSession();
    m_unlocked = true;
    watchOfflineLock();
}

void SessionController::closeProgram()
{
    try {
        m_link.disconnectFromServer();
    } catch (...) {
        // Ending the program must not fail on a broken link.
    }
    m_terminate();
}

// An open session whose server stays unreachable for OFFLINELOCK is locked
// as at a LOGOUT; the link coming back, or a lock, stops the count.
void SessionController::watchOfflineLock()
{
    const bool due = m_unlocked && m_state.offlineLockMilliseconds > 0
                     && m_link.state() != ServerLink::State::Connected;
    if (!due)
        m_offlineLockTimer->stop();
    else if (!m_offlineLockTimer->isActive())
        m_offlineLockTimer->start(m_state.offlineLockMilliseconds);
}

void SessionController::showMessage(const QByteArray &text)
{
    if (m_messages.openCount() >= MaxMessageWindows)
        m_messages.addToNewest(text);
    else
        m_messages.openMessage(text);
}

void SessionController::startClicked()
{
    logText("Start pressed: a session is asked for (LOGINREQ)", LogSizeLimit);
    m_sender.sendToServer("LOGINREQ", QByteArray());
}

void SessionController::passwordShortcutPressed()
{
    if (!m_state.exitPassword.isEmpty())
        m_lockScreen.openPasswordPanel();
}

void SessionController::passwordEntered(const QString &password)
{
    // Nothing is compared during the pause, not even the right password, or
    // guessing would go on unslowed behind it.
    if (m_attemptPaused)
        return;
    // An empty password never opens the way out, even when the server has
    // cleared it while the panel was open.
    if (!m_state.exitPassword.isEmpty() && password.toLocal8Bit() == m_state.exitPassword) {
        m_wrongPasswords = 0;
        m_lockScreen.closePasswordPanel();
        closeProgram();
        return;
    }
    m_lockScreen.rejectPassword();
    if (++m_wrongPasswords >= MaxPasswordAttempts)
        startAttemptPause();
}

void SessionController::startAttemptPause()
{
    m_wrongPasswords = 0;
    m_attemptPaused = true;
    m_attemptPauseEnd = m_clock() + m_attemptPause;
    updateAttemptPause();
}

void SessionController::updateAttemptPause()
{
    if (!m_attemptPaused)
        return;
    const milliseconds left = m_attemptPauseEnd - m_clock();
    if (left <= 0ms) {
        endAttemptPause();
        return;
    }
    const qint64 seconds = (left.count() + 999) / 1000;
    m_lockScreen.showAttemptPause(seconds);
    // Again when the number of seconds shown goes down.
    m_attemptPauseTimer->start(left - milliseconds((seconds - 1) * 1000));
}

void SessionController::endAttemptPause()
{
    m_attemptPaused = false;
    m_attemptPauseTimer->stop();
    m_lockScreen.endAttemptPause();
}

void SessionController::logoutClicked()
{
    if (m_sessionScreen.confirmLogout()) {
        logText("Logout confirmed by the customer: the end of the session is asked for (LOGOUT)", LogSizeLimit);
        m_sender.sendToServer("LOGOUT", QByteArray());
    }
}

void SessionController::webLinkClicked(const QString &text)
{
    // The customer's browser gets the address as one argument, never a shell
    // line; a text that is no web address with a host opens nothing.
    const QUrl url(QStringLiteral("http://") + text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return;
    m_machine.openWebLink(url);
}

void SessionController::loadBackground(const QByteArray &fileName)
{
    m_lockScreen.loadBackground(fileName);
}

void SessionController::setLogoutEnabled(bool enabled)
{
    m_sessionScreen.setLogoutEnabled(enabled);
}

void SessionController::setLinkText(const QByteArray &text)
{
    m_sessionScreen.setLinkText(text);
}

void SessionController::setTimeRowVisible(bool show)
{
    m_sessionScreen.setTimeRowVisible(show);
}

void SessionController::setPriceRowVisible(bool show)
{
    m_sessionScreen.setPriceRowVisible(show);
}

void SessionController::setLimitRowVisible(bool show)
{
    m_sessionScreen.setLimitRowVisible(show);
}

void SessionController::setCafeName(const QByteArray &name)
{
    m_lockScreen.showCafeName(name);
}

void SessionController::setLook(Look look)
{
    m_lockScreen.setLook(look);
    m_sessionScreen.setLook(look);
    m_messages.setLook(look);
}

void SessionController::loadLogo(const QByteArray &fileName)
{
    m_lockScreen.loadLogo(fileName);
}
