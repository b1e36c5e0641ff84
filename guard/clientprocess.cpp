/*
 * Starts the client as a child under the launch's account, holding one end of a Unix
 * sequenced-packet socket pair, and reads its messages from the other end. start first kills any
 * earlier client. takeMessages drains the waiting packets without blocking and keeps only those
 * the kernel credits to the child's pid. kill and the destructor end the child with SIGKILL and
 * reap it. exited only forgets the pid and closes the socket, sending no signal.
 */
#include "guard/clientprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// "/bin/x" gives "/bin", "/x" gives "/", and a bare name gives ".".
std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void becomeClient(const ClientLaunch &launch, const char *folder, int socket,
                               char *const argv[], char *const envp[], pid_t guard)
{
    // The child inherits the guard's signal mask; emptying it means the client starts with no
    // signal blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    // Groups, then gid, then uid: once setuid drops root, groups and gid can no longer change. The
    // getuid and geteuid checks end the child if the switch was not complete.
    if (::setgroups(launch.groups.size(), launch.groups.data()) != 0 || ::setgid(launch.gid) != 0
        || ::setuid(launch.uid) != 0 || ::getuid() != launch.uid || ::geteuid() != launch.uid)
        ::_exit(126);
    // Set after the change of user, which clears it: the client never
    // outlives its guard.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the guard died before the death signal was armed, the child now has another parent and
    // exits instead.
    if (::getppid() != guard)
        ::_exit(126);
    if (::chdir(folder) != 0)
        ::_exit(126);
    // The client finds its socket at ClientDescriptor. dup2 gives a copy without close-on-exec;
    // when the socket already has that number, the close-on-exec flag from SOCK_CLOEXEC is cleared
    // instead.
    if (socket != GuardProtocol::ClientDescriptor) {
        if (::dup2(socket, GuardProtocol::ClientDescriptor) < 0)
            ::_exit(126);
    } else {
        ::fcntl(socket, F_SETFD, 0);
    }
    ::syscall(SYS_close_range, GuardProtocol::ClientDescriptor + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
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
    const int on = 1;
    ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);

    // Everything the child needs is made before the fork.
    const std::string folder = folderOf(launch.program);
    // argv and envp point into launch's strings, which stay valid in the child because it only
    // execs or exits.
    std::vector<char *> argv{const_cast<char *>(launch.program.c_str()), nullptr};
    std::vector<char *> envp;
    for (const std::string &entry : launch.environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    // Read before the fork so the child can compare its parent with it.
    const pid_t guard = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    // becomeClient never returns, so the child never reaches the parent's code below.
    if (pid == 0) {
        ::close(pair[0]);
        becomeClient(launch, folder.c_str(), pair[1], argv.data(), envp.data(), guard);
    }
    ::close(pair[1]);
    // The parent keeps only pair[0], which is nonblocking and receives sender credentials.
    m_pid = pid;
    m_socket = pair[0];
    return true;
}

std::vector<GuardProtocol::Message> ClientProcess::takeMessages()
{
    std::vector<GuardProtocol::Message> messages;
    while (m_socket >= 0) {
        // One byte more than the largest message, so a longer packet is received with size above
        // MaxMessageSize and dropped by the check below.
        char text[GuardProtocol::MaxMessageSize + 1];
        iovec data{text, sizeof text};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // An empty queue gives -1 and a closed peer gives 0; both end the loop, while EINTR
        // retries.
        const ssize_t size = ::recvmsg(m_socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (size < 0 && errno == EINTR)
            continue;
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
                // Every passed descriptor is closed at once, so none accumulate in the guard.
                const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int descriptor;
                    std::memcpy(&descriptor, CMSG_DATA(part) + i * sizeof(int), sizeof descriptor);
                    ::close(descriptor);
                }
            }
        }
        // Dropped: packets from any other pid (e.g. a grandchild holding an inherited copy of the
        // socket), packets with truncated data or control, and oversized ones.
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
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // Reaps the killed child so no zombie remains, retrying only when interrupted.
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    exited();
}

void ClientProcess::closeSocket()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}
