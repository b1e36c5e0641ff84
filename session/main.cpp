/*
 * Parses the options, turns the daemon's account name into a uid, then builds the session window,
 * its logout confirmation and the message board, and ties them to the daemon through one
 * DaemonLink before the Qt event loop runs. A Logout click reaches the daemon only after the
 * confirmation is accepted, while web link clicks pass straight through. The daemon's locked state
 * shows or hides a full-screen cover and decides whether SIGTERM and SIGHUP end the process.
 */
#include "control/daemonlink.h"
#include "system/viewprotocol.h"
#include "windows/language.h"
#include "windows/logoutconfirmation.h"
#include "windows/look.h"
#include "windows/messagewindow.h"
#include "windows/sessioncover.h"
#include "windows/sessionwindow.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/prctl.h>

namespace {

// A printf format: its single %s is filled with the default socket path when --help prints it.
constexpr const char *Usage =
    "Usage: orbin-session [--socket PATH] [--daemon-user NAME]\n"
    "The session window of a cafe PC, in the customer's session: the time,\n"
    "price and limit the server sends, Logout, the web link and the server's\n"
    "messages, as orbin-daemon says. From the server's logout until the\n"
    "session has ended, every screen is black. orbin-guard starts it in every\n"
    "session of the customer account and again when it ends.\n"
    "\n"
    "  --socket PATH       the daemon's socket (default %s)\n"
    "  --daemon-user NAME  the daemon's account (default orbin)\n"
    "  --version           the version, and nothing else\n"
    "  --help              this text\n";

} // namespace

int main(int argc, char *argv[])
{
    QByteArray socketPath = ViewProtocol::DefaultSocketPath;
    QByteArray daemonUser = "orbin";
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        // On the last argument there is no value, so a trailing --socket or --daemon-user falls to
        // the unknown-option branch and the program exits with status 2.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(option, "--version")) {
            std::printf("orbin-session %s\n", ORBIN_VERSION);
            return 0;
        } else if (!std::strcmp(option, "--help")) {
            std::printf(Usage, ViewProtocol::DefaultSocketPath);
            return 0;
        } else if (value && !std::strcmp(option, "--socket")) {
            socketPath = value;
            ++i;
        } else if (value && !std::strcmp(option, "--daemon-user")) {
            daemonUser = value;
            ++i;
        } else {
            std::fprintf(stderr, "orbin-session: unknown option %s; see --help\n", option);
            return 2;
        }
    }
    // The name is looked up once, before any window exists; an unknown name ends the program with
    // status 1, and only the uid is handed on to DaemonLink.
    const passwd *daemonAccount = ::getpwnam(daemonUser.constData());
    if (!daemonAccount) {
        std::fprintf(stderr, "orbin-session: no account named %s\n", daemonUser.constData());
        return 1;
    }
    const uid_t daemonUid = daemonAccount->pw_uid;
    ::prctl(PR_SET_DUMPABLE, 0);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    installTranslations({QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                         QStringLiteral(ORBIN_TRANSLATIONS_DIR)});
    installFontSubstitutes();

    // Hidden until the daemon says a session is open.
    LogoutConfirmation logoutConfirmation;
    SessionWindow sessionWindow(logoutConfirmation);
    MessageBoard messages;
    DaemonLink daemon(socketPath, daemonUid, nullptr, &sessionWindow, &messages);
    // The lambda captures locals by reference; they live until exec returns, which outlasts every
    // emission.
    QObject::connect(&sessionWindow, &SessionWindow::logoutClicked, &daemon, [&] {
        if (sessionWindow.confirmLogout())
            daemon.logoutConfirmed();
    });
    QObject::connect(&sessionWindow, &SessionWindow::webLinkClicked, &daemon, &DaemonLink::webLinkClicked);
    // Locked: the session is about to end (the guard ends it once the
    // logout's command line has run); black until then. The end sends every
    // process of the session SIGTERM at once: the cover stays through it,
    // until its display goes, so that no window of the desktop shows
    // between one program's end and the next one's.
    SessionCover cover;
    // The order matters: signals are ignored before the cover shows, and defaults come back only
    // after it is hidden, so while it is up a SIGTERM or SIGHUP cannot end the process.
    QObject::connect(&daemon, &DaemonLink::lockedChanged, &cover, [&cover](bool locked) {
        if (locked) {
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
            cover.show();
        } else {
            cover.hide();
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGHUP, SIG_DFL);
        }
    });
    // Started only once every connection is in place, so any signal the link emits from here on
    // reaches its receivers.
    daemon.start();
    return application.exec();
}
