#include "root-guard/commandline.h"

#include "account/guardsettings.h"
#include "system/viewprotocol.h"

namespace {
// The options that go with one another, once all are read.
bool checkSupervision(CommandLine &line, std::string &error)
{
    // The service takes the daemon's orders; one display given by hand gets
    // the client of its own.
    if (line.program.empty())
        line.program = line.withDaemon() ? DefaultSessionProgram : DefaultProgram;
    if (line.withDaemon() && (line.clientUserGiven || line.clientAsDesktopUser))
        error = "--client-user and --client-as-desktop-user go with --display";
    else if (line.clientUserGiven && line.clientAsDesktopUser)
        error = "--client-user or --client-as-desktop-user, not both";
    else if (!line.withDaemon() && !line.customer.empty())
        error = "--customer does not go with --display";
    else if (line.display.empty() != line.user.empty())
        error = "--display and --user go together";
    else if (line.program[0] != '/')
        error = "--program needs an absolute path";
    else if (line.clientUserGiven && line.clientUser.empty())
        error = "--client-user needs a user name";
    return error.empty();
}
} // namespace

bool parseCommandLine(int argc, char *argv[], CommandLine &line, std::string &error)
{
    line = CommandLine();
    line.daemonSocket = ViewProtocol::DefaultSocketPath;
    line.daemonUser = DefaultClientUser;
    using Task = CommandLine::Task;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        bool read = true;
        if (option == "--display") {
            read = value(line.display);
        } else if (option == "--user") {
            read = value(line.user);
        } else if (option == "--program") {
            read = value(line.program);
        } else if (option == "--client-user") {
            read = value(line.clientUser);
            line.clientUserGiven = true;
        } else if (option == "--client-as-desktop-user") {
            line.clientAsDesktopUser = true;
        } else if (option == "--customer") {
            read = value(line.customer);
        } else if (option == "--daemon-socket") {
            read = value(line.daemonSocket);
        } else if (option == "--daemon-user") {
            read = value(line.daemonUser);
        } else if (option == "--no-power-actions") {
            line.powerActions = false;
        } else if (option == "--save-desktop") {
            read = value(line.desktopAccount);
            line.task = Task::SaveDesktop;
        } else if (option == "--show-desktop") {
            line.task = Task::ShowDesktop;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                line.desktopAccount = argv[++i];
        } else if (option == "--help" || option == "--version" || option == "--status") {
            // Answered at once, whatever else is given.
            line.task = option == "--help" ? Task::Help : option == "--version" ? Task::Version : Task::Status;
            return true;
        } else {
            error = "unknown option " + option;
            return false;
        }
        if (!read)
            return false;
    }
    return line.task != Task::Supervise || checkSupervision(line, error);
}

void printUsage(std::FILE *to)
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
        "  --save-desktop NAME save NAME's home as the saved desktop its desktop is renewed\n"
        "                      from (see RENEW_DESKTOP in %s)\n"
        "  --show-desktop [NAME]  say what NAME's saved desktop holds and when it was saved\n"
        "                      (default: the account RENEW_DESKTOP names)\n"
        "  --status            what the running guard supervises: each session, its\n"
        "                      window, and the restarts and session ends of the last hour\n"
        "  --version           the version\n"
        "  --help              this text\n",
        GuardSettings::DefaultPath, ViewProtocol::DefaultSocketPath, DefaultClientUser, DefaultSessionProgram,
        DefaultClientUser, DefaultProgram, GuardSettings::DefaultPath);
}

