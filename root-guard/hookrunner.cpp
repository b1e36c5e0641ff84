/*
 * Runs commands for sessions one at a time per session, as the session's user and never as root.
 * run queues a request per session id; tick and childExited start the next one through startNext,
 * which uses prepare to resolve the account, environment, arguments and control group, and then
 * hands off to the starter. A command running past HoldMilliseconds is moved to m_released (and
 * killed outside any session), so the queue goes on and childExited still recognises its pid.
 * startProcess forks, and becomeCommand sets up the child before exec.
 */
#include "root-guard/hookrunner.h"

#include "posix/clock.h"
#include "posix/journal.h"
#include "root-guard/customerenvironment.h"
#include "root-guard/customerlaunch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int TickMilliseconds = 200;

std::string describe(const DesktopSession &session)
{
    return "session " + session.id;
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void becomeCommand(const HookRunner::Command &command, const char *cgroupProcs,
                                char *const argv[], char *const envp[])
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Handlers and the signal mask are inherited from the guard; the loop puts every signal back
    // to its default, including ignored ones that execve would keep.
    for (int signal = 1; signal < NSIG; ++signal)
        ::signal(signal, SIG_DFL);
    // Into the session's control group first, while still root: ending the
    // session ends the command too.
    if (cgroupProcs) {
        const int group = ::open(cgroupProcs, O_WRONLY | O_CLOEXEC);
        // Writing "0" to cgroup.procs moves the writing process; any failure exits with 125, which
        // childExited reports.
        if (group < 0 || ::write(group, "0", 1) != 1)
            ::_exit(125);
        ::close(group);
    }
    ::setsid();
    // Groups first, then gid, then uid, because after setuid the process can no longer change
    // them; the checks afterwards refuse to go on as root.
    if (::setgroups(command.groups.size(), command.groups.data()) != 0 || ::setgid(command.gid) != 0
        || ::setuid(command.uid) != 0 || ::getuid() != command.uid || ::geteuid() != command.uid
        || ::getuid() == 0)
        ::_exit(126);
    // Falls back to / when the home folder cannot be entered.
    if (::chdir(command.folder.c_str()) != 0 && ::chdir("/") != 0)
        ::_exit(126);
    // Nothing of the guard's: no descriptor, no output into its journal.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
        ::_exit(126);
    ::syscall(SYS_close_range, 3U, ~0U, 0);
    ::umask(022);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}
} // namespace

HookRunner::HookRunner(Starter starter, Clock clock, QObject *parent)
    : QObject(parent), m_starter(std::move(starter)), m_clock(std::move(clock))
{
    // Without a starter, real processes are forked, and without a clock the monotonic one is read.
    if (!m_starter)
        m_starter = &HookRunner::startProcess;
    if (!m_clock) {
        m_clock = [] { return qint64(monotonicMs()); };
    }
    m_timer.setInterval(TickMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &HookRunner::tick);
}

void HookRunner::run(const DesktopSession &session, const CustomerCommand &command)
{
    Queue &queue = m_queues[session.id];
    if (queue.waiting.size() >= QueueLimit) {
        journal(describe(session) + ": " + std::to_string(QueueLimit)
                + " commands are waiting already; this one is dropped");
        return;
    }
    queue.waiting.push_back({session, command});
    // Ticking at once lets an idle queue start the command without waiting for the timer.
    tick();
}

void HookRunner::runOutsideSession(uid_t uid, const CustomerCommand &command)
{
    DesktopSession outside;
    outside.id = OutsideSession;
    outside.uid = uid;
    // Only this queue kills its command at the hold; session queues just stop waiting for theirs.
    m_queues[outside.id].killedAtHold = true;
    run(outside, command);
}

bool HookRunner::idle(const std::string &sessionId) const
{
    const auto it = m_queues.find(sessionId);
    // A command released at its hold has running reset to -1, so it no longer keeps the session
    // busy.
    return it == m_queues.end() || (it->second.running < 0 && it->second.waiting.empty());
}

void HookRunner::tick()
{
    const qint64 now = m_clock();
    bool busy = false;
    for (auto &[id, queue] : m_queues) {
        // Outside any session the whole process group and the process itself are killed; the pid
        // is still put in m_released so its reaping is recognised.
        if (queue.running > 0 && now - queue.runningSince >= HoldMilliseconds && queue.killedAtHold) {
            journal("a command outside any session has run for " + std::to_string(HoldMilliseconds / 1000)
                    + " s; it is killed, with its process group");
            ::kill(-queue.running, SIGKILL);
            ::kill(queue.running, SIGKILL);
            m_released.push_back(queue.running);
            queue.running = -1;
        } else if (queue.running > 0 && now - queue.runningSince >= HoldMilliseconds) {
            journal("session " + id + ": a command has run for " + std::to_string(HoldMilliseconds / 1000)
                    + " s; the next one no longer waits for it");
            m_released.push_back(queue.running);
            queue.running = -1;
        }
        if (queue.running < 0)
            startNext(queue);
        busy = busy || queue.running > 0;
    }
    // The timer runs only while some queue has a command running; idle queues need no ticks.
    if (busy && !m_timer.isActive())
        m_timer.start();
    else if (!busy)
        m_timer.stop();
}

void HookRunner::startNext(Queue &queue)
{
    // A request that cannot be prepared or started is logged and skipped, and the loop tries the
    // next one.
    while (queue.running < 0 && !queue.waiting.empty()) {
        const Request request = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        Command command;
        std::string error;
        pid_t pid = -1;
        if (prepare(request, command, error))
            pid = m_starter(command, error);
        const bool hook = request.command.kind == CustomerCommand::Kind::CommandLine;
        if (pid <= 0) {
            journal(describe(request.session) + ": " + (hook ? "a command line" : "the web link")
                    + " could not be run: " + error);
            continue;
        }
        journal(describe(request.session) + ": " + (hook ? "running a command line" : "opening the web link")
                + " as " + command.userName + ", process " + std::to_string(pid)
                + (command.controlGroup.empty() ? "" : ", in the session's control group"));
        queue.running = pid;
        queue.runningSince = m_clock();
    }
}

bool HookRunner::prepare(const Request &request, Command &command, std::string &error) const
{
    const DesktopSession &session = request.session;
    // Refused before any account lookup, so uid 0 never reaches the starter.
    if (session.uid == 0) {
        error = "never as root";
        return false;
    }
    LaunchAccount customer;
    if (!findLaunchAccount(session.uid, customer, error))
        return false;
    command.userName = customer.account.name;
    command.uid = customer.uid;
    command.gid = customer.gid;
    command.groups = customer.groups;
    command.folder = customer.account.home;
    command.environment = customerEnvironment(customer.account, session, desktopRuntimeFolder(session.uid),
                                              guardEnvironment());
    if (request.command.kind == CustomerCommand::Kind::CommandLine)
        command.arguments = {"/bin/sh", "-c", request.command.argument};
    else
        command.arguments = webLinkCommand(request.command.argument,
                                           [](const char *path) { return ::access(path, X_OK) == 0; });

    // logind's scope of the session, when there is one (none outside any
    // session).
    const std::string scope = m_controlGroupRoot + "/user.slice/user-" + std::to_string(session.uid)
                              + ".slice/session-" + session.id + ".scope";
    struct stat status;
    // The scope is used only if it is a real folder; lstat does not follow a link, and an id with
    // '/' could point the path elsewhere.
    if (session.id.find('/') == std::string::npos && ::lstat(scope.c_str(), &status) == 0
        && S_ISDIR(status.st_mode))
        command.controlGroup = scope;
    return true;
}

std::vector<std::string> webLinkCommand(const std::string &address,
                                        const std::function<bool(const char *path)> &installed)
{
    if (installed("/usr/bin/xdg-open"))
        return {"/usr/bin/xdg-open", address};
    return {"/usr/bin/gio", "open", address};
}

bool HookRunner::childExited(pid_t pid, int status)
{
    // Only signals and the child's own statuses 125 to 127 are logged; ordinary exits of the
    // command are not.
    if (status != 0 && (WIFSIGNALED(status) || WEXITSTATUS(status) >= 125)) {
        // 125: no way into the session's group; 126: not the user; 127: no program.
        for (const auto &[id, queue] : m_queues) {
            if (queue.running == pid)
                journal("session " + id + ": process " + std::to_string(pid)
                        + (WIFSIGNALED(status) ? " was ended by a signal"
                                               : " ended with status " + std::to_string(WEXITSTATUS(status))));
        }
    }
    // Released pids are checked first: their queue has moved on, so they must not start anything.
    for (auto it = m_released.begin(); it != m_released.end(); ++it) {
        if (*it == pid) {
            m_released.erase(it);
            return true;
        }
    }
    for (auto &[id, queue] : m_queues) {
        if (queue.running != pid)
            continue;
        // The queue's command has ended, so the next one waiting starts now.
        queue.running = -1;
        startNext(queue);
        return true;
    }
    return false;
}

void HookRunner::sessionGone(const std::string &sessionId)
{
    const auto found = m_queues.find(sessionId);
    if (found == m_queues.end())
        return;
    // A command still running ends with the session; it is reaped as any.
    if (found->second.running > 0)
        m_released.push_back(found->second.running);
    m_queues.erase(found);
}

pid_t HookRunner::startProcess(const Command &command, std::string &error)
{
    // Everything the child needs is made before the fork.
    std::vector<char *> argv;
    // argv and envp point into command's strings; they are built before the fork so that the child
    // only has to pass them on.
    for (const std::string &argument : command.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : command.environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    // An empty string means the child joins no control group.
    const std::string procs = command.controlGroup.empty() ? std::string() : command.controlGroup + "/cgroup.procs";

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0)
        becomeCommand(command, procs.empty() ? nullptr : procs.c_str(), argv.data(), envp.data());
    return pid;
}
