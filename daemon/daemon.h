#pragma once

#include "control/sessioncontroller.h"
#include "control/viewhub.h"
#include "core/cafestate.h"
#include "link/serverlink.h"
#include "system/viewsocket.h"

class MachineActions;

// The daemon's objects wired as the program runs them: the link to the café
// server, the session controller that decides, and the views' socket that
// shows its decisions. No display: the greeter and the session window draw.
class Daemon
{
public:
    explicit Daemon(MachineActions &machine, const LinkSettings &settings = {});

    CafeState state; // first: the others are handed it
    ServerLink link;
    ViewServer viewServer;
    ViewHub views;
    SessionController controller;
};
