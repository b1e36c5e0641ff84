/*
 * Starts clients as real processes for the guard. start prepares the launch, journals its notes
 * and starts a ClientProcess wrapped as a StartedClient. sessionEnded removes the client folder
 * when clients run under their own account. reapOne collects one ended child without blocking.
 * leftovers finds processes in the guard's own control group whose executable is the client
 * program, and killLeftover sends each SIGKILL.
 */
#include "guard/clientstarter.h"

#include "guard/clientprocess.h"
#include "guard/journal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A small file of the kernel's, whole.
bool readSmallFile(const std::string &path, std::string &content)
{
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Stops at end of file, on an error, or after more than 1 MiB is read. Only end of file
        // counts as success, and errno survives the close for the caller's message.
        if (got <= 0 || content.size() > (1 << 20)) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return got == 0;
        }
        content.append(buffer, size_t(got));
    }
}

// The processes in the guard's own control group (of the unified
// hierarchy, alone or beside the old ones).
bool ownGroupMembers(std::vector<pid_t> &members, std::string &error)
{
    std::string content;
    if (!readSmallFile("/proc/self/cgroup", content)) {
        error = std::string("/proc/self/cgroup: ") + std::strerror(errno);
        return false;
    }
    std::string group;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        // The unified hierarchy's line starts with "0::"; e.g. "0::/a/b" gives the group "/a/b".
        if (content.compare(start, 3, "0::") == 0)
            group = content.substr(start + 3, end - start - 3);
        start = end + 1;
    }
    if (group.empty() || group[0] != '/') {
        error = "the guard is in no group of the unified hierarchy";
        return false;
    }
    // The unified hierarchy is mounted at one of these two places; the first readable cgroup.procs
    // is used.
    for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (!readSmallFile(root + group + "/cgroup.procs", content))
            continue;
        for (size_t start = 0; start < content.size();) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            // One pid per line; a line that parses to 0 or less is skipped.
            const long pid = std::strtol(content.c_str() + start, nullptr, 10);
            if (pid > 0)
                members.push_back(pid_t(pid));
            start = end + 1;
        }
        return true;
    }
    // errno still holds the failure of the last root tried.
    error = "the processes of " + group + " cannot be read: " + std::strerror(errno);
    return false;
}

class ProcessClient : public StartedClient
{
public:
    bool start(const ClientLaunch &launch, std::string &error) { return m_process.start(launch, error); }
    pid_t pid() const override { return m_process.pid(); }
    std::vector<GuardProtocol::Message> takeMessages() override { return m_process.takeMessages(); }
    void exited() override { m_process.exited(); }
    void kill() override { m_process.kill(); }

private:
    ClientProcess m_process; // killed with this object when still running
};
} // namespace

std::unique_ptr<StartedClient> ProcessClientStarter::start(const DesktopSession &session, std::string &userName,
                                                           std::string &error)
{
    ClientLaunch launch;
    if (!PrepareClientLaunch(session, m_settings, launch, error))
        return nullptr;
    // Notes are journaled before the start, so they appear even if the start then fails.
    for (const std::string &note : launch.notes)
        Journal("session " + session.id + ": " + note);
    auto client = std::make_unique<ProcessClient>();
    if (!client->start(launch, error)) {
        error = "the client could not be started: " + error;
        return nullptr;
    }
    // userName is set only on success.
    userName = launch.userName;
    return client;
}

void ProcessClientStarter::sessionEnded(const DesktopSession &session)
{
    if (m_settings.clientUser.empty())
        return; // nothing was made for a client of the desktop's user
    std::string error;
    if (!RemoveClientFolder(m_settings, session.id, error))
        Journal("session " + session.id + ": " + error);
}

bool ProcessClientStarter::reapOne(pid_t &pid, int &status)
{
    for (;;) {
        // Any child of the guard, without blocking. It returns true with a pid and status, or
        // false when none has ended or there are no children; ECHILD is not journaled.
        pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            return true;
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0 && errno != ECHILD)
            Journal(std::string("waitpid: ") + std::strerror(errno));
        return false;
    }
}

std::vector<pid_t> ProcessClientStarter::leftovers()
{
    std::vector<pid_t> found;
    // Nothing is looked for unless outlivesGuard is set.
    if (!m_settings.outlivesGuard)
        return found;
    std::string error;
    std::vector<pid_t> members;
    if (!ownGroupMembers(members, error)) {
        Journal("clients of an earlier guard cannot be looked for: " + error);
        return found;
    }
    const pid_t self = ::getpid();
    for (const pid_t pid : members) {
        // Only the client's program, running or replaced by an upgrade:
        // nothing else in the group is touched.
        char target[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
        if (pid == self || size <= 0)
            continue;
        const std::string program(target, size_t(size));
        // The kernel appends " (deleted)" to the exe link when the binary was replaced, so a
        // client still running a replaced program also matches.
        if (program == m_settings.program || program == m_settings.program + " (deleted)")
            found.push_back(pid);
    }
    return found;
}

void ProcessClientStarter::killLeftover(pid_t pid)
{
    // ESRCH means the process is already gone, which is not journaled.
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
        Journal("the earlier guard's client " + std::to_string(pid) + " could not be killed: " + std::strerror(errno));
}
