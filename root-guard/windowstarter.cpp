/*
 * Adapts WindowProcess to the guard's StartedWindow interface and reaps any ended child of the
 * guard. start builds the launch through prepareWindowLaunch and forks through WindowProcess; the
 * returned window kills its process when destroyed while still running, and reapOne is polled
 * until it returns false.
 */
#include "root-guard/windowstarter.h"

#include "posix/journal.h"
#include "root-guard/windowprocess.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {
class ProcessWindow : public StartedWindow
{
public:
    bool start(const WindowLaunch &launch, std::string &error) { return m_process.start(launch, error); }
    pid_t pid() const override { return m_process.pid(); }
    void exited() override { m_process.exited(); }
    void kill() override { m_process.kill(); }

private:
    WindowProcess m_process; // killed with this object when still running
};
} // namespace

std::unique_ptr<StartedWindow> ProcessWindowStarter::start(const DesktopSession &session, std::string &userName,
                                                           std::string &error)
{
    WindowLaunch launch;
    if (!prepareWindowLaunch(session, m_program, launch, error))
        return nullptr;
    auto window = std::make_unique<ProcessWindow>();
    if (!window->start(launch, error)) {
        // The prefix is added only here; a failed preparation keeps prepareWindowLaunch's own
        // text.
        error = "the session window could not be started: " + error;
        return nullptr;
    }
    userName = launch.userName;
    return window;
}

bool ProcessWindowStarter::reapOne(pid_t &pid, int &status)
{
    for (;;) {
        // With -1 and WNOHANG it waits for any child and never blocks; 0 means children remain but
        // none has ended.
        pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            return true;
        if (pid < 0 && errno == EINTR)
            continue;
        // ECHILD only means the guard has no children left, so only other errors are journalled.
        if (pid < 0 && errno != ECHILD)
            journal(std::string("waitpid: ") + std::strerror(errno));
        return false;
    }
}

