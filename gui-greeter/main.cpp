/*
 * Parses the greeter's options, adding --without-display-manager to the shared ones, then builds
 * the application and the Greeter and runs the event loop; it exits with 1 when the display
 * manager cannot be reached.
 */
#include "gui-greeter/greeter.h"
#include "windows/viewstartup.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

// Its one %s is where the default socket path goes; the text is handed to startup.parse.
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

} // namespace

int main(int argc, char *argv[])
{
    ViewStartup startup;
    bool withDisplayManager = true;
    const auto takeOption = [&](const char *option) {
        // std::strcmp is nonzero for any other string, so every other option is answered false and
        // left to the shared parser.
        if (std::strcmp(option, "--without-display-manager"))
            return false;
        withDisplayManager = false;
        return true;
    };
    // A value means the run ends here with that status, before any QApplication exists.
    if (const std::optional<int> status = startup.parse(argc, argv, "orbin-greeter", Usage, takeOption))
        return *status;

    QApplication application(argc, argv);
    prepareViewApplication();
    Greeter greeter(startup.socketPath, startup.daemonUid, withDisplayManager);
    // start fills error only on failure, and that failure is reported as the display manager being
    // unreachable.
    if (QByteArray error; !greeter.start(error)) {
        std::fprintf(stderr, "orbin-greeter: no display manager: %s\n", error.constData());
        return 1;
    }
    return application.exec();
}
