#include "system/machineactions.h"

#include <cstdlib>
#include <sys/reboot.h>
#include <unistd.h>

static_assert(RB_AUTOBOOT == 0x01234567);
static_assert(RB_POWER_OFF == 0x4321FEDC);

void SystemMachineActions::RunShellCommand(const QByteArray &commandLine)
{
    // constData() of an empty array is "", never a null pointer: an empty line
    // starts a shell that ends at once.
    const int status = std::system(commandLine.constData());
    Q_UNUSED(status);
}

void SystemMachineActions::RebootMachine()
{
    // The kernel call skips the system's shutdown; flush what is written first.
    ::sync();
    ::reboot(RB_AUTOBOOT);
}

void SystemMachineActions::PowerOffMachine()
{
    ::sync();
    ::reboot(RB_POWER_OFF);
}
