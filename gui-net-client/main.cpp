#include "gui-net-client/configurationcheck.h"
#include "gui-net-client/workstation.h"
#include "core/cafestate.h"
#include "core/configuration.h"
#include "core/logfile.h"
#include "core/sessionlock.h"
#include "system/guardchannel.h"
#include "system/machineactions.h"
#include "windows/language.h"
#include "windows/look.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/prctl.h>

namespace {
// How often the guard hears from the client: well within its 2 s limit.
constexpr int GuardReportInterval = 500;
// How long a client outlives its guard: the next one has replaced it by then.
constexpr int OrphanedClientLife = 10000;

// What an owner can ask at a shell, without a display: nothing else runs.
// Any other argument is left to Qt, as always.
bool answeredAtShell(int argc, char *argv[], int &status)
{
    if (argc < 2)
        return false;
    const std::string option = argv[1];
    if (option == "--check-config" && argc <= 3) {
        QCoreApplication application(argc, argv);
        const QByteArray file = argc == 3 ? QByteArray(argv[2]) : configurationFileName(argv[0]);
        status = checkConfiguration(file, stdout);
        return true;
    }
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
                    "  --check-config [FILE]  read FILE (default: the orbin.ini beside this\n"
                    "             path) as the client does, and print each line it would\n"
                    "             ignore or that does not do what it seems to; status 1\n"
                    "             when it finds any\n"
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
    SessionController &controller = workstation.controller;
    controller.start();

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
            guardChannel->report({controller.isLocked(), controller.holdsKeyboard()});
            if (!guardChannel->isOpen() && !orphaned.isActive()) {
                guardReports.stop();
                orphaned.start();
            }
        };
        QObject::connect(&guardReports, &QTimer::timeout, report);
        // A grab taken or let go comes with a lock or an unlock: told once the
        // window has been shown or hidden, so that even a moment unlocked is
        // heard (the guard ends a session at the logout that follows it).
        QObject::connect(&controller, &SessionController::grabsChanged, &application, report, Qt::QueuedConnection);
        guardReports.start(GuardReportInterval);
        QTimer::singleShot(0, report);
        // The link to the server, for the guard's status.
        QObject::connect(&workstation.link, &ServerLink::stateChanged, &application, [&](ServerLink::State state) {
            const QByteArray host = workstation.link.host();
            guardChannel->link(state == ServerLink::State::Connected, std::string_view(host.constData(), size_t(host.size())));
        });
    }

    const int status = application.exec();
    endLogModule();
    return status;
}
