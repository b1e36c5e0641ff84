// orbin-renew-desktop: PAM's step for the customer account. The package
// enables it in the account stack of every service and in the interactive
// session stack, before pam_systemd:
//
//     account requisite pam_exec.so seteuid quiet /usr/lib/orbin/orbin-renew-desktop
//     session requisite pam_exec.so type=open_session seteuid quiet /usr/lib/orbin/orbin-renew-desktop
//
// The customer account (CUSTOMER in /etc/orbin/guard.conf) opens sessions
// only through Orbin's lock screen, LightDM's automatic login: SSH, a
// console, su and every other service are refused for it. Each of its
// sessions starts clean (SessionRenewal), on a home renewed from the
// saved desktop when RENEW_DESKTOP names it too; a clean start that fails
// refuses the session, and the lock screen says the PC is out of order
// until a session starts again. Any other account passes at once.
#include "account/desktoprenewal.h"
#include "account/guardsettings.h"
#include "root-renew-desktop/sessionrenewal.h"

#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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

// The lock screen's sign that the last session was refused: written
// whole (a new file renamed over it), removed once a session starts.
void noteRefusal(const std::string &reason)
{
    const int run = ::open("/run", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (run < 0)
        return;
    const std::string name = SessionRenewal::RefusedFile + std::strlen("/run/");
    const std::string temporary = "." + name + ".new";
    ::unlinkat(run, temporary.c_str(), 0);
    const int file = ::openat(run, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file >= 0) {
        const std::string text = reason + "\n";
        const bool written = ::write(file, text.data(), text.size()) == ssize_t(text.size()) && ::fchmod(file, 0644) == 0;
        ::close(file);
        if (!written || ::renameat(run, temporary.c_str(), run, name.c_str()) != 0)
            ::unlinkat(run, temporary.c_str(), 0);
    }
    ::close(run);
}

void clearRefusal()
{
    if (::unlink(SessionRenewal::RefusedFile) != 0 && errno != ENOENT)
        say(std::string("cannot remove ") + SessionRenewal::RefusedFile + ": " + std::strerror(errno));
}
} // namespace

int main()
{
    // PAM's words are all that is taken from the environment, which is the
    // caller's; nothing else of it reaches the work done as root.
    const std::string type = variable("PAM_TYPE");
    const std::string user = variable("PAM_USER");
    const std::string service = variable("PAM_SERVICE");
    ::clearenv();
    if ((type != "account" && type != "open_session") || user.empty() || user == "root")
        return 0;
    if (::geteuid() != 0 || ::getuid() != 0) {
        // A program of the user's checking the user's own account (a screen
        // locker): nothing to grant, nothing to clean. A root service (su,
        // sshd, LightDM) runs this as root: the lines say seteuid.
        return 0;
    }

    GuardSettings settings;
    std::vector<std::string> notes;
    std::string error;
    if (!readGuardSettings(GuardSettings::DefaultPath, settings, notes, error)) {
        // Which account is the customers' is not known: the lock screen's
        // way in is shut, every other stays as it is.
        if (service != SessionRenewal::GreeterService)
            return 0;
        say("the session of " + user + " is refused: " + error);
        if (type == "open_session")
            noteRefusal(error);
        return 1;
    }
    const bool opening = type == "open_session";
    switch (SessionRenewal::gate(opening, service, user, settings.customer)) {
    case SessionRenewal::Gate::Pass:
        return 0;
    case SessionRenewal::Gate::Refuse:
        say("the customer account " + user + " opens sessions only through the lock screen: refused through "
            + (service.empty() ? std::string("an unnamed service") : service));
        return 1;
    case SessionRenewal::Gate::CleanStart:
        break;
    }

    DesktopRenewal::Account account;
    if (!DesktopRenewal::findAccount(user, account, error)) {
        say("the session of " + user + " is refused: " + error);
        noteRefusal(error);
        return 1;
    }
    std::string reason;
    const auto tell = [&reason](const std::string &line) {
        reason = line;
        say(line);
    };
    const SessionRenewal::Outcome outcome = SessionRenewal::prepareSession(
        account, SessionRenewal::systemOperations(DesktopRenewal::Paths(), settings.renewDesktop == account.name,
                                             settings.desktopSize, tell));
    if (outcome == SessionRenewal::Outcome::Refused) {
        noteRefusal(reason);
        return 1;
    }
    clearRefusal();
    return 0;
}
