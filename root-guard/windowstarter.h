#pragma once

#include "root-guard/customerlaunch.h"
#include "root-guard/desktopsessions.h"

#include <sys/types.h>

#include <memory>
#include <string>

// One session window the guard started in a session.
class StartedWindow
{
public:
    virtual ~StartedWindow() = default;
    virtual pid_t pid() const = 0;
    // The guard reaped it: its process id is no longer the window's.
    virtual void exited() = 0;
    // SIGKILL, without waiting; it is reaped with the guard's other children.
    virtual void kill() = 0;
};

// How the guard starts the session windows and learns that its children
// ended; the tests give the guard one that forks nothing.
class WindowStarter
{
public:
    virtual ~WindowStarter() = default;
    // A session window started in the session, or nothing (with `error`) when
    // it must not or cannot be started there; `userName` says whom it runs
    // as.
    virtual std::unique_ptr<StartedWindow> start(const DesktopSession &session, std::string &userName,
                                                 std::string &error) = 0;
    // One child of the guard that ended (a session window, or anything else
    // the guard started), reaped without waiting; false when none has.
    virtual bool reapOne(pid_t &pid, int &status) = 0;
};

// The real one: the program as prepareWindowLaunch says, through WindowProcess.
class ProcessWindowStarter : public WindowStarter
{
public:
    explicit ProcessWindowStarter(std::string program) : m_program(std::move(program)) {}
    std::unique_ptr<StartedWindow> start(const DesktopSession &session, std::string &userName,
                                         std::string &error) override;
    bool reapOne(pid_t &pid, int &status) override;

private:
    std::string m_program;
};
