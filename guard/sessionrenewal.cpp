#include "guard/sessionrenewal.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace SessionRenewal {

namespace {
std::string joined(const std::vector<std::string> &sessions)
{
    std::string text;
    for (const std::string &session : sessions)
        text += (text.empty() ? "" : ", ") + session;
    return text;
}
} // namespace

Outcome prepareSession(const DesktopRenewal::Account &account, const Parts &parts, const Limits &limits)
{
    const std::string who = "the desktop of " + account.name;

    // LOGIN to LOGOUT is the customer's: a session of the account that is
    // still open keeps its home. One being ended (the server's logout, a
    // session the guard ends) is given a moment to close.
    const int64_t start = parts.clock();
    std::vector<std::string> open = parts.openSessions(account.uid);
    while (!open.empty() && parts.clock() - start < limits.sessionsClose) {
        parts.pause(limits.poll);
        open = parts.openSessions(account.uid);
    }
    if (!open.empty()) {
        parts.say(who + " is not renewed: a session of that account is open (" + joined(open) + ")");
        return Outcome::Kept;
    }

    // Whatever the earlier customer left running (a program that ignored
    // the end of the session, their service manager) goes before the home:
    // nothing of theirs may see the next customer's desktop.
    std::string error;
    if (!parts.endProcesses(account.uid, limits.processesEnd, error)) {
        parts.say(who + " is not renewed and the session is refused: " + error);
        return Outcome::Refused;
    }
    std::string report;
    if (!parts.renew(account, report, error)) {
        parts.say(who + " was not renewed: " + error);
        return Outcome::Kept;
    }
    parts.say(who + " is renewed from its template for the session now opening" + report);
    return Outcome::Renewed;
}

Parts systemParts(const DesktopRenewal::Paths &paths, uint64_t sizeBytes, std::function<void(const std::string &)> say)
{
    Parts parts;
    parts.openSessions = [](uid_t uid) {
        std::vector<std::string> open;
        char **sessions = nullptr;
        const int count = sd_uid_get_sessions(uid, 0, &sessions);
        for (int i = 0; i < count; ++i) {
            char *state = nullptr;
            // A session whose state cannot be read any more has just gone.
            if (sd_session_get_state(sessions[i], &state) >= 0 && std::strcmp(state, "closing") != 0)
                open.emplace_back(sessions[i]);
            std::free(state);
            std::free(sessions[i]);
        }
        std::free(sessions);
        return open;
    };
    parts.endProcesses = [](uid_t uid, int64_t limitMs, std::string &error) {
        return DesktopRenewal::endAccountProcesses(uid, limitMs, error);
    };
    parts.renew = [paths, sizeBytes](const DesktopRenewal::Account &account, std::string &report, std::string &error) {
        if (!DesktopRenewal::renewHome(account, paths, sizeBytes, error))
            return false;
        std::string removed, cleanError;
        const bool cleaned = DesktopRenewal::removeLeftovers(account, paths, removed, cleanError);
        report = "; removed " + removed + (cleaned ? std::string() : " (not all: " + cleanError + ")");
        return true;
    };
    parts.clock = [] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    };
    parts.pause = [](int64_t milliseconds) {
        const timespec pause{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000};
        ::nanosleep(&pause, nullptr);
    };
    parts.say = std::move(say);
    return parts;
}

} // namespace SessionRenewal
