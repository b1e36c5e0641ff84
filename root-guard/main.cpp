// orbin-guard, as root: takes the daemon's orders and supervises the
// customer's sessions (the service); and answers an owner's questions at a
// shell.

#include "root-guard/commandline.h"
#include "root-guard/desktopcommands.h"
#include "root-guard/statusreport.h"
#include "root-guard/supervision.h"

#include <cstdio>
#include <string>
#include <unistd.h>

// Any parse failure exits with status 2, but only an error that begins with "unknown option" also
// prints the usage text.
int main(int argc, char *argv[])
{
    CommandLine line;
    std::string error;
    if (!parseCommandLine(argc, argv, line, error)) {
        std::fprintf(stderr, "orbin-guard: %s\n", error.c_str());
        if (error.rfind("unknown option", 0) == 0)
            printUsage(stderr);
        return 2;
    }
    using Task = CommandLine::Task;
    // Help, Version, Status and the two desktop tasks return from inside the switch; only
    // Supervise breaks out to the call below.
    switch (line.task) {
    case Task::Help:
        printUsage(stdout);
        return 0;
    case Task::Version:
        std::printf("orbin-guard %s\n", ORBIN_VERSION);
        return 0;
    case Task::Status:
        return StatusReport::print(StatusReport::ServiceFile);
    case Task::SaveDesktop:
    case Task::ShowDesktop:
        // Only the desktop tasks are checked for root here; supervise makes its own check before
        // it starts.
        if (::geteuid() != 0) {
            std::fprintf(stderr, "orbin-guard: must run as root: the saved desktops are root's\n");
            return 2;
        }
        if (line.task == Task::SaveDesktop)
            return saveDesktopCommand(line.desktopAccount);
        return showDesktopCommand(line.desktopAccount);
    case Task::Supervise:
        break;
    }
    // argc and argv go on to supervise, which builds the Qt application from them.
    return supervise(std::move(line), argc, argv);
}
