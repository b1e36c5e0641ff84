// orbin-guard: starts the Orbin client in every local desktop session and
// keeps it running, locked and holding the keyboard. Runs as root, as a
// system service (logind mode), or for one display given on the command line.

#include "guard/desktopsessions.h"
#include "guard/guard.h"
#include "guard/logindbus.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {
constexpr const char *DefaultProgram = "/usr/lib/orbin/orbin";
constexpr const char *DefaultClientUser = "orbin";

// Writes to stdout for --help (exit 0) and to stderr after an unknown option (exit 2). The two %s
// are filled with the default program and the default client user.
void usage(std::FILE *to)
{
    std::fprintf(to,
        "Usage: orbin-guard [--program PATH] [--client-user NAME] [--no-power-actions]\n"
        "       orbin-guard --display :N --user NAME [--program PATH] [--client-user NAME]\n"
        "                   [--no-power-actions]\n"
        "\n"
        "Starts the Orbin client in every local X11 (or Wayland) session on seat0 that\n"
        "logind reports, as soon as the session's display takes connections, and keeps\n"
        "it alive and locked: a client that dies or stops reporting is started again;\n"
        "one that had to be restarted 3 times within 60 s, or was locked without the\n"
        "keyboard for 10 s, ends the session, together with everything its user runs\n"
        "(unless that user has another session open). A session being ended keeps a\n"
        "locked client until logind no longer lists it; one still there 10 s later has\n"
        "its processes killed through its control group. A client that ends with\n"
        "status 0 stays ended until the next session.\n"
        "\n"
        "  --display :N        supervise this one X display instead of logind's sessions;\n"
        "                      ending the session kills every process of --user, and the\n"
        "                      guard ends with status 0 when its client does\n"
        "  --user NAME         the desktop's account on that display (with --display)\n"
        "  --program PATH      the client (default %s); it runs in PATH's folder\n"
        "  --client-user NAME  the account the client runs as (default %s; without\n"
        "                      that account, the desktop's user); never root\n"
        "  --no-power-actions  log the client's restart and power-off requests only\n"
        "  --help              this text\n",
        DefaultProgram, DefaultClientUser);
}
} // namespace

// Parses and checks the options, resolves the client's account, picks the session source and runs
// the Guard in Qt's event loop. Every command-line or account error exits with 2 before the loop
// starts.
int main(int argc, char *argv[])
{
    std::string display, user, program = DefaultProgram, clientUser;
    bool clientUserGiven = false;
    bool powerActions = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the argument after the option and moves i past it. An option given last, with no
        // value, ends the process with 2. A repeated option keeps its last value.
        auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orbin-guard: %s needs a value\n", option.c_str());
                std::exit(2);
            }
            into = argv[++i];
        };
        if (option == "--display") {
            value(display);
        } else if (option == "--user") {
            value(user);
        } else if (option == "--program") {
            value(program);
        } else if (option == "--client-user") {
            value(clientUser);
            clientUserGiven = true;
        } else if (option == "--no-power-actions") {
            powerActions = false;
        } else if (option == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "orbin-guard: unknown option %s\n", option.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Either both are given or neither, and an empty value counts as absent, so `--display ""
    // --user bob` is rejected.
    if (display.empty() != user.empty()) {
        std::fprintf(stderr, "orbin-guard: --display and --user go together\n");
        return 2;
    }
    if (program.empty() || program[0] != '/') {
        std::fprintf(stderr, "orbin-guard: --program needs an absolute path\n");
        return 2;
    }
    // clientUserGiven tells `--client-user ""` (rejected) apart from no option at all, which falls
    // back to DefaultClientUser below.
    if (clientUserGiven && clientUser.empty()) {
        std::fprintf(stderr, "orbin-guard: --client-user needs a user name\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "orbin-guard: must run as root, to start the client as another user\n");
        return 2;
    }

    // The client's own account: out of the customer's reach. Without it the
    // client runs as the desktop user, whose programs can signal it.
    if (!clientUserGiven)
        clientUser = DefaultClientUser;
    // getpwnam leaves errno unchanged when the name just does not exist, so a nonzero errno
    // afterwards means the lookup itself failed.
    errno = 0;
    const passwd *clientAccount = ::getpwnam(clientUser.c_str());
    // A missing account is fatal only when it was named explicitly; a missing default account lets
    // the client run as the desktop user.
    if (!clientAccount && clientUserGiven) {
        std::fprintf(stderr, "orbin-guard: no user %s (--client-user)%s%s\n", clientUser.c_str(),
                     errno ? ": " : "", errno ? std::strerror(errno) : "");
        return 2;
    }
    if (clientAccount && clientAccount->pw_uid == 0) {
        std::fprintf(stderr, "orbin-guard: the client never runs as root (user %s)\n", clientUser.c_str());
        return 2;
    }
    // Kept now, before later calls can change errno, for the warning below.
    const std::string lookupError = errno ? std::strerror(errno) : "";
    // An empty clientUser tells the Guard to use each session's own user.
    if (!clientAccount)
        clientUser.clear();

    // SIGPIPE is ignored next, so a write to a pipe or socket with no reader fails with EPIPE
    // instead of ending the guard.
    QCoreApplication application(argc, argv);
    // Ended by the service manager: the clients go with the guard (they die
    // with it), and a restarted guard starts new ones.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        Journal(std::string("SIGPIPE cannot be ignored: ") + std::strerror(errno));

    if (clientUser.empty()) {
        Journal(std::string("there is no user ") + DefaultClientUser
                + (lookupError.empty() ? "" : " (" + lookupError + ")")
                + ": the client runs as the desktop user, within the reach of that user's programs");
    }

    // The guard's one connection to the system bus, made at its first call.
    LogindBus logind;
    std::unique_ptr<SessionSource> sessions;
    // With --display, the desktop user is looked up the same way, and root is refused. Its uid and
    // gid go to FixedDisplaySession, which kills all of that user's processes when it ends the
    // session; without --display, logind's sessions are used.
    if (!display.empty()) {
        errno = 0;
        const passwd *account = ::getpwnam(user.c_str());
        if (!account) {
            std::fprintf(stderr, "orbin-guard: no user %s%s%s\n", user.c_str(), errno ? ": " : "",
                         errno ? std::strerror(errno) : "");
            return 2;
        }
        if (account->pw_uid == 0) {
            std::fprintf(stderr, "orbin-guard: the client never runs as root\n");
            return 2;
        }
        sessions = std::make_unique<FixedDisplaySession>(display, account->pw_uid, account->pw_gid);
        Journal("supervising display " + display + " for " + user + ": " + program);
    } else {
        sessions = std::make_unique<LogindSessions>(logind);
        Journal("supervising logind's sessions on seat0: " + program);
    }

    Guard::Options options;
    options.program = program;
    options.clientUser = clientUser;
    options.powerActions = powerActions;
    // As the service, a restarted guard takes over from the one before it
    // without a moment of an open desktop; started by hand on one display,
    // its client ends with it.
    options.clientsOutliveGuard = display.empty();
    Guard::Parts parts;
    parts.logind = &logind;
    Guard guard(*sessions, options, parts);
    // The queued connection makes QCoreApplication::exit run from the event loop after the tick
    // that emitted finished has returned, and the status it gets becomes exec's return value.
    QObject::connect(&guard, &Guard::finished, &application, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    // start() runs the first tick at once, and later ticks come only once exec() runs the loop.
    guard.start();
    return application.exec();
}
