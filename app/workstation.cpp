/*
 * Builds the client's objects in member order and hands both windows `sender` when one is given,
 * the server link otherwise.
 */
#include "app/workstation.h"

Workstation::Workstation(MachineActions &machine, const LinkSettings &settings, ServerSender *sender)
    : link(state, settings),
      sessionWindow(sender ? *sender : link, logoutConfirmation, machine),
      lockWindow(state, link, sender ? *sender : link, machine, sessionWindow, logoutConfirmation)
{
}
