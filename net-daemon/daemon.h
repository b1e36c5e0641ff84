#pragma once

#include "control/sessioncontroller.h"
#include "control/viewhub.h"
#include "core/cafestate.h"
#include "link/serverlink.h"
#include "system/machineactions.h"
#include "system/viewsocket.h"

// What the daemon's decisions do to the machine: all of it is the guard's
// to carry out (the command lines and the web link as the customer, restart
// and power-off as root), ordered over the views' socket. The daemon's own
// account runs nothing.
class GuardMachine : public MachineActions
{
public:
    explicit GuardMachine(ViewHub &views) : m_views(views) {}

    void runShellCommand(const QByteArray &commandLine) override;
    void openWebLink(const QUrl &address) override;
    void rebootMachine() override;
    void powerOffMachine() override;

private:
    ViewHub &m_views;
};

// The daemon's objects wired as the program runs them: the link to the café
// server, the session controller that decides, and the views' socket that
// shows its decisions. No display: the greeter and the session window draw.
class Daemon
{
public:
    explicit Daemon(const LinkSettings &settings = {});

    // The server's KILL or the attendant's password: the link ends, the
    // views are told the PC is unlocked for good, the guard that the daemon
    // is released; nothing is decided until the daemon is started again.
    void release();

    CafeState state; // first: the others are handed it
    ServerLink link;
    ViewServer viewServer;
    ViewHub views;
    GuardMachine machine{views};
    SessionController controller;
};
