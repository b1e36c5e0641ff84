/*
 * Starts the session window as a child process for a desktop session and collects exited children
 * without blocking. ProcessClientStarter::start prepares the launch with prepareClientLaunch,
 * journals its notes, then starts a ProcessClient, which passes pid, exit and kill on to the
 * ClientProcess it owns. reapOne collects at most one finished child per call.
 */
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
    void exited() override { m_process.exited(); }
    void kill() override { m_process.kill(); }

private:
    ClientProcess m_process; // killed with this object when still running
};
} // namespace

// On success userName gets the launch's account; on any failure it is left as it was, error says
// why and nullptr is returned.
std::unique_ptr<StartedClient> ProcessClientStarter::start(const DesktopSession &session, std::string &userName,
                                                           std::string &error)
{
    ClientLaunch launch;
    if (!prepareClientLaunch(session, m_program, launch, error))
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

bool ProcessClientStarter::reapOne(pid_t &pid, int &status)
{
    for (;;) {
        // With WNOHANG it returns 0 at once while children live but none has exited, and -1 with
        // ECHILD when there are none; neither is journaled.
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

