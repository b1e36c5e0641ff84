#include "root-guard/windowprocess.h"

#include "posix/journal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The session window's scheduling priority (nice value): above the
// desktop's 0.
constexpr int WindowNiceness = -10;

std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// In the child between fork and exec: only calls that are safe there. Any
// step that fails ends the child with status 126 before it runs anything.
[[noreturn]] void becomeWindow(const WindowLaunch &launch, const char *folder, char *const argv[],
                               char *const envp[], pid_t guard)
{
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0 || ::setsid() < 0)
        ::_exit(126);
    // A new process session is a scheduling group of its own where the
    // kernel groups by session (autogroup): the group's niceness is what
    // counts against the desktop's. Raised while still root; a kernel
    // without autogroup has no such file, and the process's own niceness,
    // which the guard sets, is then what counts. Nothing can be told from
    // here, so a failure only leaves the default.
    if (const int group = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC); group >= 0) {
        const char niceness[] = "-10";
        static_assert(WindowNiceness == -10, "the autogroup's niceness is the window's");
        [[maybe_unused]] const ssize_t written = ::write(group, niceness, sizeof niceness - 1);
        ::close(group);
    }
    if (::setgroups(launch.groups.size(), launch.groups.data()) != 0 || ::setgid(launch.gid) != 0
        || ::setuid(launch.uid) != 0 || ::getuid() != launch.uid || ::geteuid() != launch.uid)
        ::_exit(126);
    // Killed by the kernel when the guard ends (set after the change of
    // user, which clears it); the next guard starts it again.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != guard)
        ::_exit(126);
    if (::chdir(folder) != 0)
        ::_exit(126);
    // Every kernel Debian 12 and 13 ship has close_range (Linux 5.9 on).
    if (::syscall(SYS_close_range, 3U, ~0U, 0) != 0)
        ::_exit(126);
    if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR)
        ::_exit(126);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}
} // namespace

WindowProcess::~WindowProcess()
{
    kill();
}

bool WindowProcess::start(const WindowLaunch &launch, std::string &error)
{
    kill();
    // Everything the child needs is made before the fork.
    const std::string folder = folderOf(launch.program);
    std::vector<char *> argv{const_cast<char *>(launch.program.c_str()), nullptr};
    std::vector<char *> envp;
    for (const std::string &entry : launch.environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t guard = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0)
        becomeWindow(launch, folder.c_str(), argv.data(), envp.data(), guard);
    // Ahead of the customer's programs for the processor: a desktop busy
    // with them neither delays the window's first showing nor slows it
    // down. Only root may raise a priority; the tests' guard runs as anyone.
    if (::geteuid() == 0 && ::setpriority(PRIO_PROCESS, id_t(pid), WindowNiceness) != 0)
        journal("the session window's priority could not be raised: " + std::string(std::strerror(errno)));
    m_pid = pid;
    return true;
}

void WindowProcess::exited()
{
    m_pid = -1;
}

void WindowProcess::kill()
{
    // Not reaped yet (only the guard reaps its children, and it calls
    // exited() when it does): the id is still this process's, a zombie's at
    // worst.
    if (m_pid > 0 && ::kill(m_pid, SIGKILL) != 0)
        journal("process " + std::to_string(m_pid) + " could not be killed: " + std::strerror(errno));
    exited();
}
