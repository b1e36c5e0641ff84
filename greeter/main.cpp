/*
 * Runs the greeter. It parses options, turns the daemon's account name into a uid, shows the lock
 * window at once, optionally attaches to the display manager, and then opens the link to the
 * daemon. The lock window's clicks and password go to that link. When the daemon reports unlocked,
 * the customer's session is started through the display manager. A failed start arms a single-shot
 * timer that tries again while the link stays connected and unlocked. Without the display manager,
 * no session is ever started.
 */
#include "control/daemonlink.h"
#include "greeter/displaymanager.h"
#include "system/viewprotocol.h"
#include "windows/language.h"
#include "windows/lockwindow.h"
#include "windows/look.h"
#include "windows/messagewindow.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/prctl.h>

namespace {

// The %s is filled with the default socket path when --help prints this text.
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

struct Options
{
    QByteArray socketPath = ViewProtocol::DefaultSocketPath;
    QByteArray daemonUser = "orbin";
    bool withDisplayManager = true;
};

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        // value is the next argument, or null after the last one. A value-taking option at the end
        // then falls to the unknown-option branch, e.g. a trailing --socket exits with 2.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(option, "--version")) {
            std::printf("orbin-greeter %s\n", ORBIN_VERSION);
            return 0;
        } else if (!std::strcmp(option, "--help")) {
            std::printf(Usage, ViewProtocol::DefaultSocketPath);
            return 0;
        } else if (!std::strcmp(option, "--without-display-manager")) {
            options.withDisplayManager = false;
        } else if (value && !std::strcmp(option, "--socket")) {
            options.socketPath = value;
            // The value is consumed so the loop does not read it as an option.
            ++i;
        } else if (value && !std::strcmp(option, "--daemon-user")) {
            options.daemonUser = value;
            ++i;
        } else {
            std::fprintf(stderr, "orbin-greeter: unknown option %s; see --help\n", option);
            return 2;
        }
    }
    // An unknown account stops the greeter with status 1 before any window opens. Its uid is
    // handed to DaemonLink below.
    const passwd *daemonAccount = ::getpwnam(options.daemonUser.constData());
    if (!daemonAccount) {
        std::fprintf(stderr, "orbin-greeter: no account named %s\n", options.daemonUser.constData());
        return 1;
    }
    const uid_t daemonUid = daemonAccount->pw_uid;
    ::prctl(PR_SET_DUMPABLE, 0);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    installTranslations({QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                         QStringLiteral(ORBIN_TRANSLATIONS_DIR)});
    installFontSubstitutes();

    // Locked before anything is known: the lock gives way only when the
    // daemon says a session is open.
    LockWindow lockWindow;
    MessageBoard messages;
    lockWindow.showLocked();

    DisplayManager displayManager;
    if (options.withDisplayManager) {
        // connectToDisplayManager fills error; without a display manager the greeter exits with 1.
        if (QByteArray error; !displayManager.connectToDisplayManager(error)) {
            std::fprintf(stderr, "orbin-greeter: no display manager: %s\n", error.constData());
            return 1;
        }
        std::fprintf(stderr, "orbin-greeter: %s for %s, session %s\n",
                     displayManager.isLockRequest() ? "lock request" : "greeter",
                     displayManager.customerAccount().constData(), displayManager.sessionName().constData());
    }

    // The lock window and message board are declared earlier in main, so they outlive daemon,
    // which is destroyed first.
    DaemonLink daemon(options.socketPath, daemonUid, &lockWindow, nullptr, &messages);
    QObject::connect(&lockWindow, &LockWindow::startClicked, &daemon, &DaemonLink::startClicked);
    QObject::connect(&lockWindow, &LockWindow::passwordShortcutPressed, &daemon, &DaemonLink::passwordShortcutPressed);
    QObject::connect(&lockWindow, &LockWindow::passwordEntered, &daemon, &DaemonLink::passwordEntered);

    QTimer retry;
    // Single-shot: each failure arms exactly one more attempt, so retries stop once a start
    // succeeds or nothing fails any more.
    retry.setSingleShot(true);
    retry.setInterval(SessionRetryInterval);
    // Starts only while all three conditions hold; a timer firing after the daemon locked again or
    // disconnected does nothing.
    auto startSession = [&] {
        if (options.withDisplayManager && daemon.isConnected() && !daemon.isLocked())
            displayManager.startCustomerSession();
    };
    QObject::connect(&retry, &QTimer::timeout, startSession);
    // Only the change to unlocked starts a session; a change to locked does nothing here.
    QObject::connect(&daemon, &DaemonLink::lockedChanged, [&](bool locked) {
        if (!locked)
            startSession();
    });
    // Each failure is logged and restarts the timer, so attempts repeat every 2000 ms until one
    // succeeds or startSession's conditions no longer hold.
    QObject::connect(&displayManager, &DisplayManager::sessionFailed, [&](const QByteArray &reason) {
        std::fprintf(stderr, "orbin-greeter: %s\n", reason.constData());
        retry.start();
    });
    QObject::connect(&displayManager, &DisplayManager::sessionStarted,
                     [] { std::fprintf(stderr, "orbin-greeter: session started\n"); });
    // Started after every connection is made, so nothing the link emits goes unhandled.
    daemon.start();
    return application.exec();
}
