#include "system/machineactions.h"

#include "system/guardchannel.h"
#include "system/logind.h"

#include <cstdlib>
#include <string>
#include <sys/reboot.h>
#include <unistd.h>

static_assert(RB_AUTOBOOT == 0x01234567);
static_assert(RB_POWER_OFF == 0x4321FEDC);

namespace {
void powerAction(GuardChannel *guard, GuardProtocol::Request request, Logind::PowerAction action,
                 int rebootCommand)
{
    if (guard && guard->request(request))
        return;
    std::string error;
    if (Logind::requestPowerAction(action, error))
        return;
    // The kernel call skips the system's shutdown; flush what is written first.
    ::sync();
    ::reboot(rebootCommand);
}
} // namespace

void SystemMachineActions::RunShellCommand(const QByteArray &commandLine)
{
    // constData() of an empty array is "", never a null pointer: an empty line
    // starts a shell that ends at once.
    const int status = std::system(commandLine.constData());
    Q_UNUSED(status);
}

void SystemMachineActions::RebootMachine()
{
    powerAction(m_guard, GuardProtocol::Request::Reboot, Logind::PowerAction::Reboot, RB_AUTOBOOT);
}

void SystemMachineActions::PowerOffMachine()
{
    powerAction(m_guard, GuardProtocol::Request::PowerOff, Logind::PowerAction::PowerOff,
                RB_POWER_OFF);
}
