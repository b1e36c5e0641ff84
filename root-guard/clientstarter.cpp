#include "root-guard/clientstarter.h"

#include "posix/journal.h"
#include "root-guard/clientprocess.h"
#include "root-guard/sessionkiller.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {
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
    if (!prepareClientLaunch(session, m_settings, launch, error))
        return nullptr;
    for (const std::string &note : launch.notes)
        journal("session " + session.id + ": " + note);
    auto client = std::make_unique<ProcessClient>();
    if (!client->start(launch, error)) {
        error = "the client could not be started: " + error;
        return nullptr;
    }
    userName = launch.userName;
    return client;
}

void ProcessClientStarter::sessionEnded(const DesktopSession &session)
{
    if (m_settings.clientUser.empty())
        return; // nothing was made for a client of the desktop's user
    std::string error;
    if (!removeClientFolder(m_settings, session.id, error))
        journal("session " + session.id + ": " + error);
}

bool ProcessClientStarter::reapOne(pid_t &pid, int &status)
{
    for (;;) {
        pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            return true;
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0 && errno != ECHILD)
            journal(std::string("waitpid: ") + std::strerror(errno));
        return false;
    }
}

std::vector<pid_t> ProcessClientStarter::leftovers()
{
    std::vector<pid_t> found;
    if (!m_settings.outlivesGuard)
        return found;
    // The guard's own group (its service's), of the unified hierarchy.
    const CgroupKiller cgroups;
    const pid_t self = ::getpid();
    const std::string group = cgroups.groupOf(self);
    std::vector<pid_t> members;
    if (group.empty() || !cgroups.members(group, members)) {
        journal("clients of an earlier guard cannot be looked for: the guard's control group "
                + (group.empty() ? std::string("is unknown") : group + " cannot be read"));
        return found;
    }
    for (const pid_t pid : members) {
        // Only the client's program, running or replaced by an upgrade:
        // nothing else in the group is touched.
        char target[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
        if (pid == self || size <= 0)
            continue;
        const std::string program(target, size_t(size));
        if (program == m_settings.program || program == m_settings.program + " (deleted)")
            found.push_back(pid);
    }
    return found;
}

void ProcessClientStarter::killLeftover(pid_t pid)
{
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
        journal("the earlier guard's client " + std::to_string(pid) + " could not be killed: " + std::strerror(errno));
}
