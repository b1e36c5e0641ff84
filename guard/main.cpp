// orbin-guard: starts the Orbin client in every local desktop session and
// keeps it running, locked and holding the keyboard. Runs as root, as a
// system service (logind mode), or for one display given on the command line.

#include "guard/desktopsessions.h"
#include "guard/guard.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {
constexpr const char *DefaultProgram = "/usr/lib/orbin/orbin";

void usage(std::FILE *to)
{
    std::fprintf(to,
        "Usage: orbin-guard [--program PATH] [--no-power-actions]\n"
        "       orbin-guard --display :N --user NAME [--program PATH] [--no-power-actions]\n"
        "\n"
        "Starts the Orbin client as the desktop user in every local X11 (or Wayland)\n"
        "session on seat0 that logind reports, and keeps it alive and locked: a client\n"
        "that dies or stops reporting is started again; one that had to be restarted\n"
        "3 times within 60 s, or was locked without the keyboard for 10 s, ends the\n"
        "session. A client that ends with status 0 stays ended until the next session.\n"
        "\n"
        "  --display :N        supervise this one X display instead of logind's sessions;\n"
        "                      ending the session kills every process of --user, and the\n"
        "                      guard ends with status 0 when its client does\n"
        "  --user NAME         the account the client runs as (with --display)\n"
        "  --program PATH      the client (default %s); it runs in PATH's folder\n"
        "  --no-power-actions  log the client's restart and power-off requests only\n"
        "  --help              this text\n",
        DefaultProgram);
}
} // namespace

int main(int argc, char *argv[])
{
    std::string display, user, program = DefaultProgram;
    bool powerActions = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orbin-guard: %s needs a value\n", option.c_str());
                std::exit(2);
            }
            into = argv[++i];
        };
        if (option == "--display")
            value(display);
        else if (option == "--user")
            value(user);
        else if (option == "--program")
            value(program);
        else if (option == "--no-power-actions")
            powerActions = false;
        else if (option == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "orbin-guard: unknown option %s\n", option.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (display.empty() != user.empty()) {
        std::fprintf(stderr, "orbin-guard: --display and --user go together\n");
        return 2;
    }
    if (program.empty() || program[0] != '/') {
        std::fprintf(stderr, "orbin-guard: --program needs an absolute path\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "orbin-guard: must run as root, to start the client as the desktop user\n");
        return 2;
    }

    QCoreApplication application(argc, argv);
    // Ended by the service manager: the clients go with the guard (they die
    // with it), and a restarted guard starts new ones.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<SessionSource> sessions;
    if (!display.empty()) {
        const passwd *account = ::getpwnam(user.c_str());
        if (!account) {
            std::fprintf(stderr, "orbin-guard: no user %s\n", user.c_str());
            return 2;
        }
        if (account->pw_uid == 0) {
            std::fprintf(stderr, "orbin-guard: the client never runs as root\n");
            return 2;
        }
        sessions = std::make_unique<FixedDisplaySession>(display, account->pw_uid, account->pw_gid);
        Journal("supervising display " + display + " for " + user + ": " + program);
    } else {
        sessions = std::make_unique<LogindSessions>();
        Journal("supervising logind's sessions on seat0: " + program);
    }

    Guard::Options options;
    options.program = program;
    options.powerActions = powerActions;
    Guard guard(*sessions, options);
    QObject::connect(&guard, &Guard::finished, &application, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    guard.start();
    return application.exec();
}
