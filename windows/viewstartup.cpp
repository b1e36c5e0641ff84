#include "windows/viewstartup.h"

#include "system/viewprotocol.h"
#include "windows/language.h"
#include "windows/look.h"

#include <QApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/prctl.h>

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
}
