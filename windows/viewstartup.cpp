#include "windows/viewstartup.h"

#include "system/viewprotocol.h"
#include "windows/language.h"
#include "windows/look.h"

#include <QApplication>
#include <QLoggingCategory>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
std::atomic<bool> displayLossExpected{false};
QtMessageHandler toolkitHandler = nullptr;

void leaveOutExpectedDisplayLoss(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (displayLossExpected && message.startsWith(QLatin1String("The X11 connection broke")))
        return;
    if (toolkitHandler)
        toolkitHandler(type, context, message);
}

// The X library's handler of a lost connection (it must not return). The
// toolkit opens an X library connection beside its own on some systems;
// its default handler prints a line of its own before it ends the process.
int lostDisplay(void *)
{
    if (!displayLossExpected) {
        static const char line[] = "orbin: the connection to the X display was lost\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
    }
    ::_exit(1);
}

// Installs lostDisplay when the X library is in the process; nothing when it
// is not (a toolkit without it has only its own line, left out above).
void handleLostXlibDisplay()
{
    using Handler = int (*)(void *);
    using SetHandler = Handler (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(RTLD_DEFAULT, "XSetIOErrorHandler")))
        set(lostDisplay);
}
} // namespace

void expectDisplayLoss(bool expected)
{
    displayLossExpected = expected;
}

std::optional<int> ViewStartup::parse(int argc, char *argv[], const char *program, const char *usage,
                                      const std::function<bool(const char *option)> &extra)
{
    socketPath = ViewProtocol::DefaultSocketPath;
    // The greeter never has a session bus, nor has a session window started
    // before the desktop's: the desktop theme's settings cannot be asked for,
    // and the views have a look of their own. Not a fault worth a line.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.theme.dbus.warning=false"));
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(option, "--version")) {
            std::printf("%s %s\n", program, ORBIN_VERSION);
            return 0;
        } else if (!std::strcmp(option, "--help")) {
            std::printf(usage, ViewProtocol::DefaultSocketPath);
            return 0;
        } else if (extra && extra(option)) {
            continue;
        } else if (value && !std::strcmp(option, "--socket")) {
            socketPath = value;
            ++i;
        } else if (value && !std::strcmp(option, "--daemon-user")) {
            daemonUser = value;
            ++i;
        } else {
            std::fprintf(stderr, "%s: unknown option %s; see --help\n", program, option);
            return 2;
        }
    }
    const passwd *daemonAccount = ::getpwnam(daemonUser.constData());
    if (!daemonAccount) {
        std::fprintf(stderr, "%s: no account named %s\n", program, daemonUser.constData());
        return 1;
    }
    daemonUid = daemonAccount->pw_uid;
    ::prctl(PR_SET_DUMPABLE, 0);
    return std::nullopt;
}

void prepareViewApplication()
{
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    installTranslations({QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                         QStringLiteral(ORBIN_TRANSLATIONS_DIR)});
    installFontSubstitutes();
    toolkitHandler = qInstallMessageHandler(leaveOutExpectedDisplayLoss);
    handleLostXlibDisplay();
}
