#include "control/daemonlink.h"
#include "gui-greeter/displaymanager.h"
#include "windows/lockwindow.h"
#include "windows/messagewindow.h"
#include "windows/viewstartup.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *Usage =
    "Usage: orbin-greeter [--socket PATH] [--daemon-user NAME] [--without-display-manager]\n"
    "The lock screen of a cafe PC, as the display manager's greeter: it shows\n"
    "what orbin-daemon decides, and starts the customer's session when the\n"
    "server opens one. The display manager starts it; see orbin-guard(8).\n"
    "\n"
    "  --socket PATH              the daemon's socket (default %s)\n"
    "  --daemon-user NAME         the daemon's account (default orbin)\n"
    "  --without-display-manager  show the lock screen on this display and\n"
    "                             only hide it at a session (development)\n"
    "  --version                  the version, and nothing else\n"
    "  --help                     this text\n";

// A session that did not start is tried again this often while the daemon
// says a session is open.
constexpr int SessionRetryInterval = 2000;
// Where the PAM step of the guard's package leaves the reason when it
// refused the customer's session (removed once one starts), looked at this
// often.
constexpr const char *RefusedSessionFile = "/run/orbin-session-refused";
constexpr int RefusalCheckInterval = 1000;

} // namespace

int main(int argc, char *argv[])
{
    ViewStartup startup;
    bool withDisplayManager = true;
    const auto takeOption = [&](const char *option) {
        if (std::strcmp(option, "--without-display-manager"))
            return false;
        withDisplayManager = false;
        return true;
    };
    if (const std::optional<int> status = startup.parse(argc, argv, "orbin-greeter", Usage, takeOption))
        return *status;

    QApplication application(argc, argv);
    prepareViewApplication();

    // Locked before anything is known: the lock gives way only when the
    // daemon says a session is open.
    LockWindow lockWindow;
    MessageBoard messages;
    // The display manager ends the greeter as the session starts: until then
    // the lock screen says so, instead of leaving a bare display.
    lockWindow.setKeptUntilSessionStarts(withDisplayManager);
    lockWindow.showLocked();

    DisplayManager displayManager;
    if (withDisplayManager) {
        if (QByteArray error; !displayManager.connectToDisplayManager(error)) {
            std::fprintf(stderr, "orbin-greeter: no display manager: %s\n", error.constData());
            return 1;
        }
        std::fprintf(stderr, "orbin-greeter: %s for %s, session %s\n",
                     displayManager.isLockRequest() ? "lock request" : "greeter",
                     displayManager.customerAccount().constData(), displayManager.sessionName().constData());
    }

    DaemonLink daemon(startup.socketPath, startup.daemonUid, &lockWindow, nullptr, &messages);
    QObject::connect(&lockWindow, &LockWindow::startClicked, &daemon, &DaemonLink::startClicked);
    QObject::connect(&lockWindow, &LockWindow::passwordShortcutPressed, &daemon, &DaemonLink::passwordShortcutPressed);
    QObject::connect(&lockWindow, &LockWindow::passwordEntered, &daemon, &DaemonLink::passwordEntered);

    // A session the PC refused (its clean start failed): out of order
    // until one starts.
    QTimer refusalCheck;
    refusalCheck.setInterval(RefusalCheckInterval);
    bool outOfOrder = false;
    const auto checkRefusal = [&] {
        if (const bool refused = ::access(RefusedSessionFile, F_OK) == 0; refused != outOfOrder) {
            outOfOrder = refused;
            std::fprintf(stderr, "orbin-greeter: %s\n",
                         refused ? "out of order: the customer's last session was refused (see the journal)"
                                 : "in order again");
            lockWindow.showOutOfOrder(refused);
        }
    };
    QObject::connect(&refusalCheck, &QTimer::timeout, checkRefusal);
    checkRefusal();
    refusalCheck.start();

    QTimer retry;
    retry.setSingleShot(true);
    retry.setInterval(SessionRetryInterval);
    auto startSession = [&] {
        if (withDisplayManager && daemon.isConnected() && !daemon.isLocked())
            displayManager.startCustomerSession();
    };
    QObject::connect(&retry, &QTimer::timeout, startSession);
    QObject::connect(&daemon, &DaemonLink::lockedChanged, [&](bool locked) {
        if (!locked)
            startSession();
    });
    QObject::connect(&displayManager, &DisplayManager::sessionFailed, [&](const QByteArray &reason) {
        std::fprintf(stderr, "orbin-greeter: %s\n", reason.constData());
        retry.start();
    });
    QObject::connect(&displayManager, &DisplayManager::sessionStarted,
                     [] { std::fprintf(stderr, "orbin-greeter: session started\n"); });
    daemon.start();
    return application.exec();
}
