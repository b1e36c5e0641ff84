#include "account/guardsettings.h"
#include "core/cafestate.h"
#include "core/configuration.h"
#include "core/logfile.h"
#include "net-daemon/configurationcheck.h"
#include "net-daemon/daemon.h"
#include "system/viewprotocol.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <systemd/sd-daemon.h>
#include <vector>

namespace {

constexpr const char *Usage =
    "Usage: orbin-daemon [--socket PATH] [--greeter-user NAME]\n"
    "                    [--customer NAME | --settings FILE]\n"
    "       orbin-daemon --check-config [FILE] [--settings FILE]\n"
    "Keeps this PC's link to the cafe server and decides what the lock screen\n"
    "and the session window show; they connect to its socket.\n"
    "\n"
    "It reads orbin.ini and writes orbin.log in the folder of the path it is started by.\n"
    "\n"
    "  --socket PATH         where the views connect (default %s)\n"
    "  --greeter-user NAME   the account whose views may press Start and type\n"
    "                        the attendant's password\n"
    "  --customer NAME       the account whose views may log out and open the\n"
    "                        web link\n"
    "  --settings FILE       that account is the one CUSTOMER= names in FILE, a\n"
    "                        file of root's that only root may write (the\n"
    "                        guard's settings, /etc/orbin/guard.conf)\n"
    "  --check-config [FILE] read orbin.ini (FILE, or the one beside this path)\n"
    "                        and the guard's settings (--settings, or\n"
    "                        /etc/orbin/guard.conf) as Orbin does, and print each\n"
    "                        line it would ignore or that does not do what it\n"
    "                        seems to; status 1 when it finds any\n"
    "  --version             the version, and nothing else\n"
    "  --help                this text\n"
    "The daemon's own account may do both. Root's peer is the guard, which runs\n"
    "the session events' command lines and the web link as the customer and\n"
    "restarts or powers off the PC.\n";

struct Options
{
    QByteArray socketPath = ViewProtocol::DefaultSocketPath;
    uid_t greeterUid = ViewHub::NoAccount;
    uid_t customerUid = ViewHub::NoAccount;
    const char *settingsPath = nullptr; // --settings: the customer named there
    bool checkConfiguration = false;
    QByteArray configurationPath; // empty: orbin.ini beside the program
};

bool accountNamed(const char *name, uid_t &uid)
{
    const passwd *account = ::getpwnam(name);
    if (!account) {
        std::fprintf(stderr, "orbin-daemon: no account named %s\n", name);
        return false;
    }
    uid = account->pw_uid;
    return true;
}

// The customer account that the guard's settings name, through the reader
// the guard and PAM's step use too; empty when none (the greeter still
// locks, and nobody's session window is taken). What the reader skips goes
// to the journal, as the guard's does.
QByteArray customerSetting(const char *path)
{
    GuardSettings settings;
    std::vector<std::string> notes;
    std::string error;
    const bool read = readGuardSettings(path, settings, notes, error);
    for (const std::string &note : notes)
        std::fprintf(stderr, "orbin-daemon: %s\n", note.c_str());
    if (!read)
        std::fprintf(stderr, "orbin-daemon: %s; no customer's session window is taken\n", error.c_str());
    else if (settings.customer.empty())
        std::fprintf(stderr, "orbin-daemon: no CUSTOMER in %s; no customer's session window is taken\n", path);
    return QByteArray::fromStdString(settings.customer);
}

// The options, or an exit status when the program has nothing more to do.
std::optional<int> readOptions(int argc, char *argv[], Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        if (!std::strcmp(option, "--version")) {
            std::printf("orbin-daemon %s\n", ORBIN_VERSION);
            return 0;
        }
        if (!std::strcmp(option, "--help")) {
            std::printf(Usage, ViewProtocol::DefaultSocketPath);
            return 0;
        }
        if (!std::strcmp(option, "--check-config")) {
            options.checkConfiguration = true;
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                options.configurationPath = argv[++i];
            continue;
        }
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool taken = value != nullptr;
        if (taken && !std::strcmp(option, "--socket"))
            options.socketPath = value;
        else if (taken && !std::strcmp(option, "--greeter-user"))
            taken = accountNamed(value, options.greeterUid);
        else if (taken && !std::strcmp(option, "--customer"))
            taken = accountNamed(value, options.customerUid);
        else if (taken && !std::strcmp(option, "--settings"))
            options.settingsPath = value;
        else {
            std::fprintf(stderr, "orbin-daemon: unknown option %s; see --help\n", option);
            return 2;
        }
        if (!taken)
            return 2;
        ++i;
    }
    if (options.settingsPath && !options.checkConfiguration) {
        const QByteArray name = customerSetting(options.settingsPath);
        // An account that is not there (yet) is no reason to leave the PC
        // without its lock screen: nobody's session window is taken.
        if (!name.isEmpty() && !accountNamed(name.constData(), options.customerUid))
            std::fprintf(stderr, "orbin-daemon: CUSTOMER in %s names no account; no customer's session window "
                                 "is taken\n", options.settingsPath);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (const auto status = readOptions(argc, argv, options))
        return *status;
    if (options.checkConfiguration) {
        // At a shell, without a display: nothing else runs, no log is written.
        QCoreApplication application(argc, argv);
        const QByteArray iniPath = options.configurationPath.isEmpty() ? configurationFileName(QByteArray(argv[0]))
                                                                       : options.configurationPath;
        const int ini = checkConfiguration(iniPath, stdout);
        const char *settings = options.settingsPath ? options.settingsPath : GuardSettings::DefaultPath;
        return checkGuardConfiguration(settings, stdout) | ini;
    }
    // No debugger and no core file: the daemon holds the attendant's password.
    ::prctl(PR_SET_DUMPABLE, 0);

    // orbin.ini and orbin.log beside argument 0: on a PC the package's links
    // there lead to /etc/orbin and /var/log/orbin.
    ProgramPath = QByteArray(argv[0]);
    startLogModule(ProgramPath.constData());
    LogFileName = sharedLogFileNameFor(ProgramPath);
    QCoreApplication application(argc, argv);

    Daemon daemon;
    daemon.views.setGreeterAccount(options.greeterUid);
    daemon.views.setCustomerAccount(options.customerUid);
    // The guard runs as root, the daemon's service as orbin. A daemon started
    // as root (trying it by hand) takes root's peers as views, and has no
    // guard: its orders wait.
    if (::geteuid() != 0)
        daemon.views.setGuardAccount(0);
    if (QByteArray error; !daemon.viewServer.listen(options.socketPath, error)) {
        std::fprintf(stderr, "orbin-daemon: cannot listen for views: %s\n", error.constData());
        logText("Cannot listen for views: " + error, LogSizeLimit);
        return 1;
    }
    daemon.controller.start();

    // Up for systemd once the views can connect; the watchdog fed from the
    // event loop, so a hung loop is a dead daemon.
    ::sd_notify(0, "READY=1");
    QTimer watchdog;
    if (uint64_t microseconds = 0; ::sd_watchdog_enabled(0, &microseconds) > 0) {
        QObject::connect(&watchdog, &QTimer::timeout, [] { ::sd_notify(0, "WATCHDOG=1"); });
        watchdog.start(int(microseconds / 2000));
    }

    const int status = application.exec();
    endLogModule();
    return status;
}
