#include "app/workstation.h"
#include "core/cafestate.h"
#include "core/logfile.h"
#include "core/sessionlock.h"
#include "system/guardchannel.h"
#include "system/machineactions.h"
#include "windows/language.h"
#include "windows/look.h"

#include "windows/screenguard.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/prctl.h>

namespace {
// How often the guard hears from the client: well within its 2 s limit.
constexpr int GuardReportInterval = 500;
// How long a client outlives its guard: the next one has replaced it by then.
constexpr int OrphanedClientLife = 10000;
} // namespace

int main(int argc, char *argv[])
{
    // No debugger, no core file, no reading of this process's memory or
    // environment by the desktop user's other programs.
    ::prctl(PR_SET_DUMPABLE, 0);
    // The line to the guard that started this client, if one did.
    const std::unique_ptr<GuardChannel> guardChannel = GuardChannel::fromEnvironment();

    // A second Orbin in the same desktop session leaves before it touches the
    // log, the configuration or a socket. A guard starts one client per
    // session itself, and while a restarted guard takes over, its client
    // and the one of the guard before it are on the display together.
    SessionLock sessionLock;
    QByteArray lockError;
    const QByteArray display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const QByteArray runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    if (!guardChannel && !sessionLock.acquire(SessionLock::lockFileName(display, runtime), lockError)) {
        std::fprintf(stderr, "orbin: %s (display %s)\n", lockError.constData(),
                     display.isEmpty() ? "none" : display.constData());
        return 1;
    }

    // The log and the configuration are found from argument 0 as the process
    // received it, before Qt resolves anything.
    ProgramPath = argc > 0 ? QByteArray(argv[0]) : QByteArray();
    StartLogModule(ProgramPath.constData());

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    // The session's language before any window exists: beside the program
    // (the build tree), then where the package puts the catalogues.
    InstallTranslations({QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                         QStringLiteral(ORBIN_TRANSLATIONS_DIR)});
    InstallFontSubstitutes();

    // Without a guard the client is the desktop's user: the web link goes to
    // the desktop's own opener.
    SystemMachineActions machine(guardChannel.get(),
                                 [](const QUrl &address) { QDesktopServices::openUrl(address); });
    Workstation workstation(machine);
    Tfcafe &fcafe = workstation.fcafe;
    workstation.link.start();
    fcafe.LockWorkstation();

    // Alive, locked or not, and holding the keyboard while locked: told to
    // the guard from the event loop, so a stopped or hung client falls silent.
    QTimer guardReports;
    // A client whose guard has gone stays on screen, locked or not, for the
    // guard started next to replace it; without one, it ends.
    QTimer orphaned;
    orphaned.setSingleShot(true);
    orphaned.setInterval(OrphanedClientLife);
    QObject::connect(&orphaned, &QTimer::timeout, &application, [] { QCoreApplication::exit(0); });
    if (guardChannel) {
        auto report = [&] {
            guardChannel->report({fcafe.isVisible(), fcafe.guard->hasKeyboardGrab()});
            if (!guardChannel->isOpen() && !orphaned.isActive()) {
                guardReports.stop();
                orphaned.start();
            }
        };
        QObject::connect(&guardReports, &QTimer::timeout, report);
        // A grab taken or let go comes with a lock or an unlock: told once the
        // window has been shown or hidden, so that even a moment unlocked is
        // heard (the guard ends a session at the logout that follows it).
        QObject::connect(fcafe.guard, &ScreenGuard::grabsChanged, &application, report, Qt::QueuedConnection);
        guardReports.start(GuardReportInterval);
        QTimer::singleShot(0, report);
    }

    const int status = application.exec();
    EndLogModule();
    return status;
}
