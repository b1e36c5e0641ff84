#include "root-guard/clientprocess.h"

#include "posix/journal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The client's scheduling priority (nice value): above the desktop's 0.
constexpr int ClientNiceness = -10;

std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// In the child between fork and exec: only calls that are safe there. Any
// step that fails ends the child with status 126 before it runs anything.
[[noreturn]] void becomeClient(const ClientLaunch &launch, const char *folder, int socket,
                               char *const argv[], char *const envp[], pid_t guard)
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
        static_assert(ClientNiceness == -10, "the autogroup's niceness is the client's");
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
    if (socket != GuardProtocol::ClientDescriptor) {
        if (::dup2(socket, GuardProtocol::ClientDescriptor) < 0)
            ::_exit(126);
    } else if (::fcntl(socket, F_SETFD, 0) != 0) {
        ::_exit(126);
    }
    // Every kernel Debian 12 and 13 ship has close_range (Linux 5.9 on).
    if (::syscall(SYS_close_range, GuardProtocol::ClientDescriptor + 1, ~0U, 0) != 0)
        ::_exit(126);
    if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR)
        ::_exit(126);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}
} // namespace

ClientProcess::~ClientProcess()
{
    kill();
}

bool ClientProcess::start(const ClientLaunch &launch, std::string &error)
{
    kill();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    // The kernel names the sender of every packet: only the client is heard.
    // Without that, or without non-blocking reads, no client is started.
    const int on = 1;
    const int flags = ::fcntl(pair[0], F_GETFL);
    const char *failed = ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ? "SO_PASSCRED"
                         : flags < 0 || ::fcntl(pair[0], F_SETFL, flags | O_NONBLOCK) != 0 ? "O_NONBLOCK"
                                                                                           : nullptr;
    if (failed) {
        error = std::string(failed) + ": " + std::strerror(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }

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
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) {
        if (::close(pair[0]) != 0)
            ::_exit(126);
        becomeClient(launch, folder.c_str(), pair[1], argv.data(), envp.data(), guard);
    }
    if (::close(pair[1]) != 0)
        journal(std::string("the client's end of its socket could not be closed in the guard: ") + std::strerror(errno));
    // Ahead of the customer's programs for the processor: a desktop busy
    // with them neither delays the lock's first map nor slows it down. Only
    // root may raise a priority; the tests' guard runs as anyone.
    if (::geteuid() == 0 && ::setpriority(PRIO_PROCESS, id_t(pid), ClientNiceness) != 0)
        journal("the client's priority could not be raised: " + std::string(std::strerror(errno)));
    m_pid = pid;
    m_socket = pair[0];
    m_readFailed = false;
    return true;
}

std::vector<GuardProtocol::Message> ClientProcess::takeMessages()
{
    std::vector<GuardProtocol::Message> messages;
    while (m_socket >= 0) {
        char text[GuardProtocol::MaxMessageSize + 1];
        iovec data{text, sizeof text};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(m_socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !m_readFailed) {
            // Said once per client: the client's silence then ends it.
            m_readFailed = true;
            journal("the client's socket cannot be read: " + std::string(std::strerror(errno)));
        }
        if (size <= 0)
            break;
        // Descriptors sent along are closed, never used.
        pid_t sender = -1;
        for (cmsghdr *part = CMSG_FIRSTHDR(&header); part; part = CMSG_NXTHDR(&header, part)) {
            if (part->cmsg_level != SOL_SOCKET)
                continue;
            if (part->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
                sender = credentials.pid;
            } else if (part->cmsg_type == SCM_RIGHTS) {
                const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int descriptor;
                    std::memcpy(&descriptor, CMSG_DATA(part) + i * sizeof(int), sizeof descriptor);
                    ::close(descriptor);
                }
            }
        }
        if (sender != m_pid || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size > GuardProtocol::MaxMessageSize)
            continue;
        if (auto message = GuardProtocol::parseMessage(std::string_view(text, size_t(size))))
            messages.push_back(*message);
    }
    return messages;
}

void ClientProcess::exited()
{
    m_pid = -1;
    closeSocket();
}

void ClientProcess::kill()
{
    // Not reaped yet (only the guard reaps its children, and it calls
    // exited() when it does): the id is still this process's, a zombie's at
    // worst.
    if (m_pid > 0 && ::kill(m_pid, SIGKILL) != 0)
        journal("process " + std::to_string(m_pid) + " could not be killed: " + std::strerror(errno));
    exited();
}

void ClientProcess::closeSocket()
{
    // Gone whatever close() says: the descriptor is not retried.
    if (m_socket >= 0 && ::close(m_socket) != 0)
        journal(std::string("the client's socket could not be closed: ") + std::strerror(errno));
    m_socket = -1;
}
