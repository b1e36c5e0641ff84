#include "app/workstation.h"

Workstation::Workstation(MachineActions &machine, const LinkSettings &settings, ServerSender *sender)
    : link(settings),
      fcafeout(machine, sender ? *sender : link, flogout),
      fcafe(link, sender ? *sender : link, machine, fcafeout, flogout)
{
}
