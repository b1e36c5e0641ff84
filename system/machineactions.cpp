#include "system/machineactions.h"

#include "core/logfile.h"
#include "system/guardchannel.h"
#include "system/logind.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <deque>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static_assert(RB_AUTOBOOT == 0x01234567);
static_assert(RB_POWER_OFF == 0x4321FEDC);

// Runs command lines with /bin/sh -c, one at a time in the order given, from
// the event loop: a call never waits for a shell. The line reaches the shell
// byte for byte (QProcess would pass it through Unicode and lose what is not
// UTF-8). An ended shell is seen through its pidfd, or failing that by
// polling, and reaped by its own process id: no SIGCHLD handler, and no other
// child of the process is touched.
class SystemMachineActions::LocalShell
{
public:
    LocalShell();
    ~LocalShell();
    LocalShell(const LocalShell &) = delete;
    LocalShell &operator=(const LocalShell &) = delete;

    void run(const QByteArray &commandLine);

private:
    void startNext();
    void start(QByteArray commandLine);
    void checkEnded();

    std::deque<QByteArray> m_waiting;
    pid_t m_running = -1;
    int m_endedDescriptor = -1;
    QSocketNotifier m_ended{QSocketNotifier::Read};
    QTimer m_poll;
    bool m_dropping = false;
};

namespace {
constexpr int PollInterval = 100;
constexpr qsizetype LoggedHeadSize = 60;

// The start of a line as the log shows it: control bytes as "?", cut short.
QByteArray loggedHead(const QByteArray &text)
{
    QByteArray head = text.left(LoggedHeadSize);
    for (char &c : head) {
        if (quint8(c) < 32 || quint8(c) == 127)
            c = '?';
    }
    if (text.size() > LoggedHeadSize)
        head += "...";
    return '"' + head + '"';
}

void logNotDone(const char *what, const QByteArray &text, const QByteArray &reason)
{
    logText(QByteArray(what) + ' ' + loggedHead(text) + ": " + reason, LogSizeLimit);
}

// Hands a HOOK or OPEN to the guard (`send`), or logs why it was not.
void handToGuard(GuardChannel &guard, bool (GuardChannel::*send)(std::string_view), const char *what,
                 const QByteArray &argument)
{
    if (argument.size() > GuardProtocol::MaxArgumentSize) {
        logNotDone(what, argument,
                   "longer than " + QByteArray::number(GuardProtocol::MaxArgumentSize)
                       + " bytes, the most the guard takes");
        return;
    }
    if (!(guard.*send)(std::string_view(argument.constData(), size_t(argument.size()))))
        logNotDone(what, argument,
                   guard.isOpen() ? QByteArrayLiteral("the guard takes no more messages now")
                                  : QByteArrayLiteral("the line to the guard is gone"));
}

void powerAction(GuardChannel *guard, GuardProtocol::Request request, Logind::PowerAction action,
                 int rebootCommand)
{
    if (guard && guard->request(request))
        return;
    std::string error;
    if (Logind::requestPowerAction(action, error))
        return;
    // The kernel call skips the system's shutdown; flush what is written first.
    ::sync();
    ::reboot(rebootCommand);
}
} // namespace

SystemMachineActions::LocalShell::LocalShell()
{
    m_ended.setEnabled(false);
    QObject::connect(&m_ended, &QSocketNotifier::activated, [this] { checkEnded(); });
    m_poll.setInterval(PollInterval);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { checkEnded(); });
}

SystemMachineActions::LocalShell::~LocalShell()
{
    // A shell still running goes on by itself.
    m_ended.setEnabled(false);
    if (m_endedDescriptor >= 0)
        ::close(m_endedDescriptor);
}

void SystemMachineActions::LocalShell::run(const QByteArray &commandLine)
{
    if (m_waiting.size() >= size_t(SystemMachineActions::MaxWaitingLines)) {
        // One entry for each run of dropped lines: a server that floods the
        // client with events does not flood the log too.
        if (!m_dropping)
            logNotDone("Command line", commandLine,
                       QByteArray::number(SystemMachineActions::MaxWaitingLines)
                           + " lines wait already; lines are dropped until fewer wait");
        m_dropping = true;
        return;
    }
    m_dropping = false;
    m_waiting.push_back(commandLine);
    startNext();
}

void SystemMachineActions::LocalShell::startNext()
{
    while (m_running < 0 && !m_waiting.empty()) {
        QByteArray line = std::move(m_waiting.front());
        m_waiting.pop_front();
        // A shell that cannot be started is passed over, as a failing line is.
        start(std::move(line));
    }
}

void SystemMachineActions::LocalShell::start(QByteArray commandLine)
{
    char shellName[] = "sh";
    char option[] = "-c";
    char *arguments[] = {shellName, option, commandLine.data(), nullptr};
    // The shell starts with every signal deliverable and SIGPIPE at its
    // default, whatever the client has set for itself.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t signalSet;
    sigemptyset(&signalSet);
    ::posix_spawnattr_setsigmask(&attributes, &signalSet);
    sigaddset(&signalSet, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &signalSet);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int error = ::posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, environ);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return;

    m_running = child;
    m_endedDescriptor = int(::syscall(SYS_pidfd_open, child, 0));
    if (m_endedDescriptor >= 0) {
        m_ended.setSocket(m_endedDescriptor);
        m_ended.setEnabled(true);
    } else {
        m_poll.start();
    }
}

void SystemMachineActions::LocalShell::checkEnded()
{
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(m_running, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return; // still running
    // Reaped, or already gone (SIGCHLD ignored): either way the next one's turn.
    m_ended.setEnabled(false);
    m_poll.stop();
    if (m_endedDescriptor >= 0)
        ::close(m_endedDescriptor);
    m_endedDescriptor = -1;
    m_running = -1;
    startNext();
}

SystemMachineActions::SystemMachineActions(GuardChannel *guard, LinkOpener openLocally)
    : m_guard(guard), m_openLocally(std::move(openLocally))
{
}

SystemMachineActions::~SystemMachineActions() = default;

void SystemMachineActions::runShellCommand(const QByteArray &commandLine)
{
    if (commandLine.isEmpty())
        return;
    // No shell can take a NUL byte in its command line; cutting the line
    // short there would run something that nobody wrote.
    if (commandLine.contains('\0')) {
        logNotDone("Command line", commandLine, "it holds a NUL byte");
        return;
    }
    if (!m_guard) {
        if (!m_shell)
            m_shell = std::make_unique<LocalShell>();
        m_shell->run(commandLine);
        return;
    }
    handToGuard(*m_guard, &GuardChannel::hook, "Command line", commandLine);
}

void SystemMachineActions::openWebLink(const QUrl &address)
{
    if (!address.isValid() || address.isEmpty())
        return;
    if (!m_guard) {
        if (m_openLocally)
            m_openLocally(address);
        return;
    }
    // Fully encoded, the address is plain ASCII without blanks or controls.
    handToGuard(*m_guard, &GuardChannel::openLink, "Web link", address.toEncoded());
}

void SystemMachineActions::rebootMachine()
{
    powerAction(m_guard, GuardProtocol::Request::Reboot, Logind::PowerAction::Reboot, RB_AUTOBOOT);
}

void SystemMachineActions::powerOffMachine()
{
    powerAction(m_guard, GuardProtocol::Request::PowerOff, Logind::PowerAction::PowerOff,
                RB_POWER_OFF);
}
