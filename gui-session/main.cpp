#include "control/daemonlink.h"
#include "windows/logoutconfirmation.h"
#include "windows/messagewindow.h"
#include "windows/sessioncover.h"
#include "windows/sessionwindow.h"
#include "windows/viewstartup.h"

#include <QApplication>

#include <csignal>

namespace {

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
    ViewStartup startup;
    if (const std::optional<int> status = startup.parse(argc, argv, "orbin-session", Usage))
        return *status;

    QApplication application(argc, argv);
    prepareViewApplication();

    // Hidden until the daemon says a session is open.
    LogoutConfirmation logoutConfirmation;
    SessionWindow sessionWindow(logoutConfirmation);
    MessageBoard messages;
    DaemonLink daemon(startup.socketPath, startup.daemonUid, nullptr, &sessionWindow, &messages);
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
    QObject::connect(&daemon, &DaemonLink::lockedChanged, &cover, [&cover](bool locked) {
        expectDisplayLoss(locked);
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
    daemon.start();
    return application.exec();
}
