#pragma once

#include "control/sessioncontroller.h"
#include "core/cafestate.h"
#include "link/serverlink.h"
#include "windows/lockwindow.h"
#include "windows/logoutconfirmation.h"
#include "windows/messagewindow.h"
#include "windows/sessionwindow.h"

class MachineActions;

// The client's objects wired as the program runs them: the server link, the
// windows, and the session controller that decides what they show. The
// program, the screenshot tour and the tests build the client through this
// one class, and every connection between its parts is made here.
class Workstation
{
public:
    // The lines to the server go to `sender`, the link itself when null;
    // tests put a recorder there.
    explicit Workstation(MachineActions &machine, const LinkSettings &settings = {},
                         ServerSender *sender = nullptr);

    CafeState state; // first: the others are handed it
    ServerLink link;
    LogoutConfirmation logoutConfirmation;
    SessionWindow sessionWindow;
    LockWindow lockWindow;
    MessageBoard messageBoard;
    SessionController controller;
};
