#pragma once

#include "core/cafestate.h"
#include "link/serverlink.h"
#include "windows/lockwindow.h"
#include "windows/logoutconfirmation.h"
#include "windows/sessionwindow.h"

class MachineActions;

// The client's objects wired as the program runs them: the server link, the
// logout confirmation, the session window and the lock window, created in
// the order in which each gets the ones it acts on. The program, the
// screenshot tour and the tests build the client through this one class.
class Workstation
{
public:
    // The windows' lines to the server go to `sender`, the link itself when
    // null; tests put a recorder there.
    explicit Workstation(MachineActions &machine, const LinkSettings &settings = {},
                         ServerSender *sender = nullptr);

    CafeState state; // first: the others are handed it
    ServerLink link;
    LogoutConfirmation logoutConfirmation;
    SessionWindow sessionWindow;
    LockWindow lockWindow;
};
