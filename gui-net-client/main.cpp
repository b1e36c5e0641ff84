#include "gui-net-client/guardreports.h"
#include "gui-net-client/workstation.h"
#include "core/cafestate.h"
#include "core/configuration.h"
#include "core/logfile.h"
#include "core/singleinstance.h"
#include "system/guardchannel.h"
#include "system/machineactions.h"
#include "windows/language.h"
#include "windows/look.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/prctl.h>

namespace {
// What an owner can ask at a shell, without a display: nothing else runs.
// Any other argument is left to Qt, as always.
bool answeredAtShell(int argc, char *argv[], int &status)
{
    if (argc < 2)
        return false;
    const std::string option = argv[1];
    if (argc != 2)
        return false;
    if (option == "--version") {
        std::printf("orbin %s\n", ORBIN_VERSION);
    } else if (option == "--help") {
        std::printf("Usage: /usr/lib/orbin/orbin\n"
                    "Locks this PC between the sessions the cafe server opens, and shows the\n"
                    "session's time, price and limit while one is open. On a cafe PC the\n"
                    "orbin-guard service starts it in every desktop session.\n"
                    "\n"
                    "It reads orbin.ini and writes orbin.log beside the path it is started by\n"
                    "(/etc/orbin/orbin.ini and /var/log/orbin/orbin.log, as packaged).\n"
                    "\n"
                    "  --version  the version, and nothing else\n"
                    "  --help     this text\n"
                    "\n"
                    "See orbin(1) and orbin-guard(8).\n");
    } else {
        return false;
    }
    status = std::fflush(stdout) == 0 ? 0 : 1;
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    if (int status = 0; answeredAtShell(argc, argv, status))
        return status;
    // No debugger, no core file, no reading of this process's memory or
    // environment by the desktop user's other programs.
    ::prctl(PR_SET_DUMPABLE, 0);
    // The line to the guard that started this client, if one did.
    const std::unique_ptr<GuardChannel> guardChannel = GuardChannel::fromEnvironment();

    // A second Orbin in the same desktop session leaves before it touches the
    // log, the configuration or a socket. A guard starts one client per
    // session itself.
    SingleInstance singleInstance;
    QByteArray lockError;
    const QByteArray display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const QByteArray runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    if (!guardChannel && !singleInstance.acquire(SingleInstance::lockFileName(display, runtime), lockError)) {
        std::fprintf(stderr, "orbin: %s (display %s)\n", lockError.constData(),
                     display.isEmpty() ? "none" : display.constData());
        return 1;
    }

    // The log and the configuration are found from argument 0 as the process
    // received it, before Qt resolves anything.
    ProgramPath = argc > 0 ? QByteArray(argv[0]) : QByteArray();
    startLogModule(ProgramPath.constData());

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    // The session's language before any window exists: beside the program
    // (the build tree), then where the package puts the catalogues.
    installTranslations({QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                         QStringLiteral(ORBIN_TRANSLATIONS_DIR)});
    installFontSubstitutes();

    // Without a guard the client is the desktop's user: the web link goes to
    // the desktop's own opener.
    SystemMachineActions machine(guardChannel.get(),
                                 [](const QUrl &address) { QDesktopServices::openUrl(address); });
    Workstation workstation(machine);
    workstation.controller.start();

    std::unique_ptr<GuardReports> reports;
    if (guardChannel) {
        reports = std::make_unique<GuardReports>(*guardChannel, workstation);
        reports->start();
    }

    const int status = application.exec();
    endLogModule();
    return status;
}
