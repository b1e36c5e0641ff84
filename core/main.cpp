#include "core/cafestate.h"
#include "core/f_cafe.h"
#include "core/keys.h"
#include "core/logfile.h"
#include "core/sessionlock.h"
#include "link/serverlink.h"
#include "system/machineactions.h"
#include "windows/f_cafeout.h"
#include "windows/f_logout.h"
#include "windows/look.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    // A second Orbin in the same desktop session leaves before it touches the
    // log, the configuration or a socket.
    SessionLock sessionLock;
    QByteArray lockError;
    const QByteArray display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const QByteArray runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    if (!sessionLock.acquire(SessionLock::lockFileName(display, runtime), lockError)) {
        std::fprintf(stderr, "orbin: %s (display %s)\n", lockError.constData(),
                     display.isEmpty() ? "none" : display.constData());
        return 1;
    }

    // The log and the configuration are found from argument 0 as the process
    // received it, before Qt resolves anything; the key generator is seeded
    // once, here.
    ProgramPath = argc > 0 ? QByteArray(argv[0]) : QByteArray();
    StartLogModule(ProgramPath.constData());
    SeedKeyGeneratorFromClock();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    InstallFontSubstitutes();

    SystemMachineActions machine;
    ServerLink link(machine);
    Tflogout flogout;
    Tfcafeout fcafeout(machine, link, flogout);
    Tfcafe fcafe(link, machine, fcafeout, flogout);
    link.setClient(&fcafe);
    link.start();
    fcafe.LockWorkstation();

    const int status = application.exec();
    EndLogModule();
    return status;
}
