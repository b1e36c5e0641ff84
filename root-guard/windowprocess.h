#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Who the session window runs as and with what: everything is decided by the
// guard, nothing is taken from the environment of the guard's caller.
struct WindowLaunch
{
    std::string program;                 // absolute path; argument 0 too
    std::string userName;                // for the journal
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> environment; // NAME=VALUE, complete
};

// One session window started by the guard.
class WindowProcess
{
public:
    WindowProcess() = default;
    ~WindowProcess();
    WindowProcess(const WindowProcess &) = delete;
    WindowProcess &operator=(const WindowProcess &) = delete;

    // Starts the program as the launch's user, in a process session of its
    // own, in the program's folder, with only the launch's environment and
    // no descriptor of the guard's but the standard three. It dies with the
    // guard. False (with `error`) when it could not be started.
    bool start(const WindowLaunch &launch, std::string &error);

    bool isRunning() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // The process has been reaped elsewhere (waitpid on any child).
    void exited();
    // SIGKILL (a stopped process dies too), without waiting: the process is
    // reaped with the guard's other children. From here on it is no longer
    // this window's, and never signalled again.
    void kill();

private:
    pid_t m_pid = -1;
};
