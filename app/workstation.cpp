#include "app/workstation.h"

Workstation::Workstation(MachineActions &machine, const LinkSettings &settings, ServerSender *sender)
    : link(state, settings),
      fcafeout(sender ? *sender : link, flogout, machine),
      fcafe(state, link, sender ? *sender : link, machine, fcafeout, flogout)
{
}
