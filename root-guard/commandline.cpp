/*
 * Turns the guard's arguments into a CommandLine and prints the usage text. parseCommandLine
 * starts from the defaults, reads options left to right with later ones replacing earlier ones,
 * and checks the program path only for supervising; printUsage fills the defaults into the help
 * text.
 */
#include "root-guard/commandline.h"

#include "account/guardsettings.h"
#include "system/viewprotocol.h"

bool parseCommandLine(int argc, char *argv[], CommandLine &line, std::string &error)
{
    // Reset first, so nothing of an earlier parse survives, and the defaults go in before the
    // options that replace them.
    line = CommandLine();
    line.daemonSocket = ViewProtocol::DefaultSocketPath;
    line.daemonUser = DefaultDaemonUser;
    line.program = DefaultSessionProgram;
    using Task = CommandLine::Task;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument as the option's value and moves i past it; fails when the option
        // is last, e.g. arguments ending in --program give "--program needs a value".
        const auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        // Stays true for the flags that take no value.
        bool read = true;
        if (option == "--program") {
            read = value(line.program);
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
            // The name is optional: the next argument is taken only when it does not start with
            // '-', so "--show-desktop NAME" sets it but "--show-desktop --program /x" leaves it
            // empty.
            line.task = Task::ShowDesktop;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                line.desktopAccount = argv[++i];
        } else if (option == "--help" || option == "--version" || option == "--status") {
            // Answered at once, whatever else is given.
            line.task = option == "--help" ? Task::Help : option == "--version" ? Task::Version : Task::Status;
            // Options after it are never read, so an unknown one later goes unreported.
            return true;
        } else {
            error = "unknown option " + option;
            return false;
        }
        // A missing value ends the parse; value has already set error.
        if (!read)
            return false;
    }
    // Only supervising uses the program: rfind('/', 0) tests that it starts with '/', so a
    // relative or empty --program is refused, while other tasks ignore it.
    if (line.task == Task::Supervise && line.program.rfind('/', 0) != 0) {
        error = "--program needs an absolute path";
        return false;
    }
    return true;
}

void printUsage(std::FILE *to)
{
    // The placeholders take, in order, the settings path, the socket, the daemon's account, the
    // program and the settings path again; the argument list must keep that order.
    std::fprintf(to,
        "Usage: orbin-guard [--customer NAME] [--daemon-socket PATH] [--daemon-user NAME]\n"
        "                   [--program PATH] [--no-power-actions]\n"
        "\n"
        "As the service, as root: takes the orders of the daemon (its socket, owned by\n"
        "the daemon's account) and supervises the customer's sessions, those of the\n"
        "account that CUSTOMER names in %s (which it also hands to\n"
        "LightDM's configuration). Each of them gets the session window, run as the\n"
        "customer, while the daemon says unlocked, started again when it ends; each is\n"
        "ended, with everything the customer runs, once the daemon has locked (after the\n"
        "logout's command lines), when the daemon never unlocked it, or when the daemon\n"
        "stays away 30 s. A session that logind does not end within 10 s has its\n"
        "processes killed through its control group. The session events' command lines\n"
        "run as the customer; the daemon's restart and power-off go to logind.\n"
        "\n"
        "  --customer NAME     the customer's account, instead of CUSTOMER\n"
        "  --daemon-socket PATH  the daemon's socket (default %s)\n"
        "  --daemon-user NAME  the daemon's account (default %s)\n"
        "  --program PATH      the session window (default %s)\n"
        "  --no-power-actions  log restart and power-off orders only\n"
        "  --save-desktop NAME save NAME's home as the saved desktop its desktop is renewed\n"
        "                      from (see RENEW_DESKTOP in %s)\n"
        "  --show-desktop [NAME]  say what NAME's saved desktop holds and when it was saved\n"
        "                      (default: the account RENEW_DESKTOP names)\n"
        "  --status            what the running guard supervises: each session, its\n"
        "                      window, and the restarts and session ends of the last hour\n"
        "  --version           the version\n"
        "  --help              this text\n",
        GuardSettings::DefaultPath, ViewProtocol::DefaultSocketPath, DefaultDaemonUser, DefaultSessionProgram,
        GuardSettings::DefaultPath);
}

