// orbin-guard: starts the Orbin client in every local desktop session and
// keeps it running, locked and holding the keyboard. Runs as root, as a
// system service (logind mode), or for one display given on the command line.

#include "account/desktoprenewal.h"
#include "account/guardsettings.h"
#include "root-guard/desktopsessions.h"
#include "root-guard/guard.h"
#include "root-guard/lightdmlogin.h"
#include "root-guard/logindbus.h"
#include "system/viewprotocol.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {
constexpr const char *DefaultProgram = "/usr/lib/orbin/orbin";
constexpr const char *DefaultClientUser = "orbin";
constexpr const char *DefaultSessionProgram = "/usr/lib/orbin/orbin-session";

void usage(std::FILE *to)
{
    std::fprintf(to,
        "Usage: orbin-guard [--customer NAME] [--daemon-socket PATH] [--daemon-user NAME]\n"
        "                   [--program PATH] [--no-power-actions]\n"
        "       orbin-guard --display :N --user NAME [--program PATH]\n"
        "                   [--client-user NAME | --client-as-desktop-user] [--no-power-actions]\n"
        "\n"
        "As the service: takes the orders of the daemon (its socket, owned by the daemon's\n"
        "account) and supervises the customer's sessions, the account that CUSTOMER\n"
        "names in %s (which it also hands to LightDM's configuration).\n"
        "Each of them gets the session window, run as the customer, while the daemon\n"
        "says unlocked, started again when it ends; each is ended, with everything the\n"
        "customer runs, once the daemon has locked (after the logout's command lines),\n"
        "when the daemon never unlocked it, or when the daemon stays away 30 s. A session\n"
        "that logind does not end within 10 s has its processes killed through its\n"
        "control group. The session events' command lines run as the customer; the\n"
        "daemon's restart and power-off go to logind.\n"
        "\n"
        "  --customer NAME     the customer's account, instead of CUSTOMER\n"
        "  --daemon-socket PATH  the daemon's socket (default %s)\n"
        "  --daemon-user NAME  the daemon's account (default %s)\n"
        "  --program PATH      the session window (default %s)\n"
        "  --no-power-actions  log restart and power-off orders only\n"
        "  --display :N        instead: keep the Orbin client, a lock inside the session,\n"
        "                      running on this one X display (for development and tests;\n"
        "                      no lock against the display's own programs); ending the\n"
        "                      session kills every process of --user, and the guard ends\n"
        "                      with status 0 when its client does\n"
        "  --user NAME         the desktop's account on that display (with --display)\n"
        "  --client-user NAME  the account the client runs as (with --display; default\n"
        "                      %s; without it the guard does not start); never root;\n"
        "                      the client is %s\n"
        "  --client-as-desktop-user  the client runs as the desktop's own user, whose\n"
        "                      programs can signal it (development, and the tests of\n"
        "                      what such programs can do)\n"
        "  --save-desktop NAME save NAME's home as the template its desktop is renewed\n"
        "                      from (see RENEW_DESKTOP in %s)\n"
        "  --show-desktop [NAME]  say what NAME's template holds and when it was saved\n"
        "                      (default: the account RENEW_DESKTOP names)\n"
        "  --status            what the running guard supervises: each session, its\n"
        "                      window, and the restarts and session ends of the last hour\n"
        "  --version           the version\n"
        "  --help              this text\n",
        GuardSettings::DefaultPath, ViewProtocol::DefaultSocketPath, DefaultClientUser, DefaultSessionProgram,
        DefaultClientUser, DefaultProgram, GuardSettings::DefaultPath);
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string describe(const DesktopRenewal::TemplateRecord &record)
{
    char saved[64] = "an unknown time";
    const std::time_t at = std::time_t(record.savedAt);
    if (std::tm local{}; ::localtime_r(&at, &local))
        std::strftime(saved, sizeof saved, "%Y-%m-%d %H:%M:%S", &local);
    return record.account + ": saved " + saved + "; " + std::to_string(record.files) + " files, "
           + std::to_string(record.folders) + " folders, " + std::to_string(record.links) + " links, "
           + std::to_string(record.bytes) + " bytes"
           + (record.skipped ? "; " + std::to_string(record.skipped) + " left out (sockets, pipes, devices, other mounts)"
                             : std::string())
           + (record.leftOut.empty() ? std::string() : "; left out as the session's, not the desktop's: " + joined(record.leftOut));
}

// The template commands: their own, and done before any supervising.
int templateCommand(const std::string &save, const std::string &showName)
{
    const DesktopRenewal::Paths paths;
    std::string error;
    if (!save.empty()) {
        DesktopRenewal::Account account;
        DesktopRenewal::TemplateRecord record;
        if (!DesktopRenewal::findAccount(save, account, error)
            || !DesktopRenewal::saveTemplate(account, paths, record, error)) {
            std::fprintf(stderr, "orbin-guard: the desktop of %s was not saved: %s\n", save.c_str(), error.c_str());
            return 1;
        }
        std::printf("%s\n", describe(record).c_str());
        return 0;
    }
    std::string name = showName;
    if (name.empty()) {
        GuardSettings settings;
        std::vector<std::string> notes;
        if (!readGuardSettings(GuardSettings::DefaultPath, settings, notes, error)) {
            std::fprintf(stderr, "orbin-guard: %s\n", error.c_str());
            return 1;
        }
        name = settings.renewDesktop;
        if (name.empty()) {
            std::fprintf(stderr, "orbin-guard: no account named: RENEW_DESKTOP is not set in %s\n",
                         GuardSettings::DefaultPath);
            return 1;
        }
    }
    DesktopRenewal::TemplateRecord record;
    if (!DesktopRenewal::readTemplate(name, paths, record, error)) {
        std::fprintf(stderr, "orbin-guard: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", describe(record).c_str());
    return 0;
}

// Where the service keeps what orbin-guard --status prints.
constexpr const char *StatusFile = "/run/orbin/status";

// orbin-guard --status: the running guard's sessions and their clients,
// and the restarts and ends of the last hour.
int printStatus()
{
    std::FILE *file = std::fopen(StatusFile, "re");
    if (!file) {
        std::printf("orbin-guard is not running (no %s: %s)\n", StatusFile, std::strerror(errno));
        return 3;
    }
    std::string text;
    char buffer[4096];
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, file))
        text.append(buffer, got);
    std::fclose(file);
    // The guard that wrote it must still be running: "guard: process N, ..."
    long pid = 0;
    if (std::sscanf(text.c_str(), "guard: process %ld,", &pid) != 1 || pid <= 0
        || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) {
        std::printf("orbin-guard is not running; its last status was:\n%s", text.c_str());
        return 3;
    }
    std::printf("%s", text.c_str());
    return 0;
}

// The account RENEW_DESKTOP names, whose sessions are ended at the server's
// logout so that the next one opens on a fresh desktop (PAM renews it, with
// orbin-renew-desktop, as that session opens).
std::optional<uid_t> freshDesktopUser(const GuardSettings &settings)
{
    static constexpr const char *SessionStack = "/etc/pam.d/common-session";
    static constexpr const char *RenewalProgram = "/usr/lib/orbin/orbin-renew-desktop";
    std::string error;
    if (settings.renewDesktop.empty())
        return std::nullopt;
    DesktopRenewal::Account account;
    if (!DesktopRenewal::findAccount(settings.renewDesktop, account, error)) {
        journal("the desktop is not renewed: " + error);
        return std::nullopt;
    }
    // The renewal itself is PAM's: without its line in the session stack,
    // ending the sessions changes nothing of the home.
    std::ifstream stack(SessionStack);
    const std::string lines((std::istreambuf_iterator<char>(stack)), std::istreambuf_iterator<char>());
    if (lines.find(RenewalProgram) == std::string::npos)
        journal(std::string(SessionStack) + " does not run " + RenewalProgram + ": the sessions of " + account.name
                + " open on the home as it was (pam-auth-update enables it)");
    DesktopRenewal::TemplateRecord record;
    if (DesktopRenewal::readTemplate(account.name, DesktopRenewal::Paths(), record, error))
        journal("the desktop of " + account.name + " is renewed for every customer: its sessions end at the "
                "server's logout, and the next opens on a copy of the template");
    else
        journal("the desktop of " + account.name + " has nothing to be renewed from (" + error
                + "): every session of it is refused until the owner saves one (orbin-guard --save-desktop "
                + account.name + ")");
    return account.uid;
}
} // namespace

int main(int argc, char *argv[])
{
    std::string display, user, program, clientUser, saveDesktop, showDesktopName;
    std::string customer, daemonSocket = ViewProtocol::DefaultSocketPath, daemonUser = DefaultClientUser;
    bool clientUserGiven = false;
    bool clientAsDesktopUser = false;
    bool showDesktop = false;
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
        if (option == "--display") {
            value(display);
        } else if (option == "--user") {
            value(user);
        } else if (option == "--program") {
            value(program);
        } else if (option == "--client-user") {
            value(clientUser);
            clientUserGiven = true;
        } else if (option == "--client-as-desktop-user") {
            clientAsDesktopUser = true;
        } else if (option == "--customer") {
            value(customer);
        } else if (option == "--daemon-socket") {
            value(daemonSocket);
        } else if (option == "--daemon-user") {
            value(daemonUser);
        } else if (option == "--no-power-actions") {
            powerActions = false;
        } else if (option == "--save-desktop") {
            value(saveDesktop);
        } else if (option == "--show-desktop") {
            showDesktop = true;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                showDesktopName = argv[++i];
        } else if (option == "--help") {
            usage(stdout);
            return 0;
        } else if (option == "--status") {
            return printStatus();
        } else if (option == "--version") {
            std::printf("orbin-guard %s\n", ORBIN_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "orbin-guard: unknown option %s\n", option.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (!saveDesktop.empty() || showDesktop) {
        if (::geteuid() != 0) {
            std::fprintf(stderr, "orbin-guard: must run as root: the templates are root's\n");
            return 2;
        }
        return templateCommand(saveDesktop, showDesktopName);
    }
    // The service takes the daemon's orders; one display given by hand gets
    // the client of its own.
    const bool withDaemon = display.empty();
    if (program.empty())
        program = withDaemon ? DefaultSessionProgram : DefaultProgram;
    if (withDaemon && (clientUserGiven || clientAsDesktopUser)) {
        std::fprintf(stderr, "orbin-guard: --client-user and --client-as-desktop-user go with --display\n");
        return 2;
    }
    if (clientUserGiven && clientAsDesktopUser) {
        std::fprintf(stderr, "orbin-guard: --client-user or --client-as-desktop-user, not both\n");
        return 2;
    }
    if (!withDaemon && !customer.empty()) {
        std::fprintf(stderr, "orbin-guard: --customer does not go with --display\n");
        return 2;
    }
    if (display.empty() != user.empty()) {
        std::fprintf(stderr, "orbin-guard: --display and --user go together\n");
        return 2;
    }
    if (program.empty() || program[0] != '/') {
        std::fprintf(stderr, "orbin-guard: --program needs an absolute path\n");
        return 2;
    }
    if (clientUserGiven && clientUser.empty()) {
        std::fprintf(stderr, "orbin-guard: --client-user needs a user name\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "orbin-guard: must run as root, to start the client as another user\n");
        return 2;
    }

    // The client's own account, out of the customer's reach; without it
    // the guard does not start: the client never runs as the desktop's
    // user, whose programs could signal it. With the daemon the session
    // window runs as the customer, and the daemon's account is checked
    // below.
    if (!withDaemon && clientAsDesktopUser) {
        clientUser.clear(); // asked for by name, never a fallback
    } else if (!withDaemon) {
        if (!clientUserGiven)
            clientUser = DefaultClientUser;
        errno = 0;
        const passwd *clientAccount = ::getpwnam(clientUser.c_str());
        if (!clientAccount) {
            const std::string why = "there is no user " + clientUser + (errno ? std::string(" (") + std::strerror(errno) + ")" : "")
                                    + ": the client never runs as the desktop's user, and the guard does not start";
            journal(why);
            journalFlush();
            return 2;
        }
        if (clientAccount->pw_uid == 0) {
            std::fprintf(stderr, "orbin-guard: the client never runs as root (user %s)\n", clientUser.c_str());
            return 2;
        }
    } else {
        clientUser.clear(); // the session window runs as the customer
    }

    QCoreApplication application(argc, argv);
    // Ended by the service manager: the clients go with the guard (they die
    // with it), and a restarted guard starts new ones.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        journal(std::string("SIGPIPE cannot be ignored: ") + std::strerror(errno));

    Guard::Options options;
    // The guard's one connection to the system bus, made at its first call.
    LogindBus logind;
    std::unique_ptr<SessionSource> sessions;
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
        journal("supervising display " + display + " for " + user + ": " + program);
    } else {
        GuardSettings settings;
        std::vector<std::string> notes;
        std::string error;
        const bool read = readGuardSettings(GuardSettings::DefaultPath, settings, notes, error);
        for (const std::string &note : notes)
            journal(note);
        if (!read)
            journal(error + "; no desktop is renewed, no customer is named");
        options.freshDesktopUser = freshDesktopUser(settings);
        options.statusFile = StatusFile;
        sessions = std::make_unique<LogindSessions>(logind);
        if (customer.empty()) {
            // The display manager learns the customer from the same setting.
            customer = settings.customer;
            const auto noCustomer = [&](const std::string &why) {
                journal(why + ": the lock screen starts no session");
                customer.clear();
                if (!LightdmLogin::remove(LightdmLogin::DefaultPath, error))
                    journal(error);
            };
            if (customer.empty())
                noCustomer(std::string("no customer account is named (CUSTOMER in ") + GuardSettings::DefaultPath + ")");
            else if (!::getpwnam(customer.c_str()))
                noCustomer("CUSTOMER names no account: " + customer);
            else if (LightdmLogin::write(LightdmLogin::DefaultPath, customer, settings.customerSession, error)) {
                journal("LightDM's greeter logs " + customer + " in, into "
                        + (settings.customerSession.empty() ? std::string("the default session")
                                                            : "the session " + settings.customerSession)
                        + " (" + LightdmLogin::DefaultPath + ")");
            } else {
                journal(error + "; the lock screen cannot start the customer's session");
            }
        }
        journal("supervising logind's sessions on seat0: " + program);
    }

    options.program = program;
    options.clientUser = clientUser;
    options.powerActions = powerActions;
    // As the service, a restarted guard takes over from the one before it
    // without a moment of an open desktop; started by hand on one display,
    // its client ends with it.
    options.clientsOutliveGuard = display.empty();
    Guard::Parts parts;
    parts.logind = &logind;
    std::unique_ptr<DaemonLine> daemon;
    if (withDaemon) {
        const passwd *daemonAccount = ::getpwnam(daemonUser.c_str());
        if (!daemonAccount || daemonAccount->pw_uid == 0) {
            const std::string why = "the daemon's account " + daemonUser + " is "
                                    + (daemonAccount ? "root's" : "missing") + ": the guard does not start";
            journal(why);
            journalFlush();
            return 2;
        }
        const uid_t daemonUid = daemonAccount->pw_uid;
        if (!customer.empty()) {
            const passwd *customerAccount = ::getpwnam(customer.c_str());
            if (!customerAccount) {
                std::fprintf(stderr, "orbin-guard: no user %s\n", customer.c_str());
                return 2;
            }
            if (customerAccount->pw_uid == 0 || customerAccount->pw_uid == daemonUid) {
                std::fprintf(stderr, "orbin-guard: the customer is neither root nor the daemon's account\n");
                return 2;
            }
            options.customerUid = customerAccount->pw_uid;
            journal("the daemon decides; the sessions of " + customer + " get the session window");
        }
        options.withDaemon = true;
        // The session windows die with the guard; the next one starts them.
        options.clientsOutliveGuard = false;
        daemon = std::make_unique<DaemonLine>(QByteArray::fromStdString(daemonSocket), daemonUid);
    }
    Guard guard(*sessions, options, parts);
    if (daemon) {
        QObject::connect(daemon.get(), &DaemonLine::stateChanged, &guard, &Guard::setDaemonState);
        QObject::connect(daemon.get(), &DaemonLine::runForCustomer, &guard, &Guard::runForCustomer);
        QObject::connect(daemon.get(), &DaemonLine::powerOrdered, &guard, &Guard::powerOrdered);
        daemon->start();
    }
    QObject::connect(&guard, &Guard::finished, &application, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    guard.start();
    return application.exec();
}
