// orbin-renew-desktop: PAM's step that gives the customer account a fresh
// desktop as each of its sessions opens. The package enables it in the
// interactive session stack, before pam_systemd:
//
//     session required pam_exec.so type=open_session seteuid quiet /usr/lib/orbin/orbin-renew-desktop
//
// For any account but the one RENEW_DESKTOP names in /etc/orbin/guard.conf
// it does nothing and succeeds at once. Its exit status is not 0 only when
// the session must not open: the earlier customer's processes would not end.
#include "guard/desktoprenewal.h"
#include "guard/guardsettings.h"
#include "guard/sessionrenewal.h"

#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
void say(const std::string &text)
{
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", LOG_NOTICE, "SYSLOG_IDENTIFIER=orbin-renew-desktop",
                    nullptr);
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "orbin-renew-desktop: %s\n", text.c_str());
}

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}
} // namespace

int main()
{
    // PAM's two words are all that is taken from the environment, which is
    // the caller's; nothing else of it reaches the work done as root.
    const std::string type = variable("PAM_TYPE");
    const std::string user = variable("PAM_USER");
    ::clearenv();
    if (type != "open_session" || user.empty() || ::geteuid() != 0 || ::getuid() != 0)
        return 0;

    GuardSettings settings;
    std::vector<std::string> notes;
    std::string error;
    // Settings that cannot be read renew nothing; the guard says why at its
    // start.
    if (!readGuardSettings(GuardSettings::DefaultPath, settings, notes, error) || settings.renewDesktop != user)
        return 0;
    DesktopRenewal::Account account;
    if (!DesktopRenewal::findAccount(user, account, error)) {
        say("the desktop is not renewed: " + error);
        return 0;
    }
    const SessionRenewal::Outcome outcome =
        SessionRenewal::prepareSession(account, SessionRenewal::systemParts(DesktopRenewal::Paths(), settings.desktopSize, say));
    return outcome == SessionRenewal::Outcome::Refused ? 1 : 0;
}
