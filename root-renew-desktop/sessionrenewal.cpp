/*
 * Decides what PAM does for the customer account and, on a clean start, carries it out. gate sorts
 * a PAM call into pass, refuse or clean start. prepareSession runs the steps in a fixed order
 * through an Operations table of callables; any step that returns false refuses the session.
 * systemOperations fills that table with the libsystemd and DesktopRenewal calls, so a table of
 * other callables can replace them.
 */
#include "root-renew-desktop/sessionrenewal.h"

#include "account/accountcleanup.h"
#include "posix/clock.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace SessionRenewal {

namespace {
// Joins with commas: {"c1", "4"} gives "c1, 4".
std::string joined(const std::vector<std::string> &sessions)
{
    std::string text;
    for (const std::string &session : sessions)
        text += (text.empty() ? "" : ", ") + session;
    return text;
}
} // namespace

Gate gate(bool opening, const std::string &service, const std::string &user, const std::string &customer)
{
    // With no customer configured, every account passes; otherwise only the customer is gated.
    if (customer.empty() || user != customer)
        return Gate::Pass;
    if (service == GreeterService)
        return opening ? Gate::CleanStart : Gate::Pass;
    // The account check that systemd-user runs for the customer's user manager is let through;
    // opening a session through it is refused.
    if (!opening && service == "systemd-user")
        return Gate::Pass;
    return Gate::Refuse;
}

Outcome prepareSession(const DesktopRenewal::Account &account, const Operations &operations, const Limits &limits)
{
    const std::string refused = "the session of " + account.name + " is refused: ";

    // A session being ended (the server's logout, a session the guard
    // ends) is given a moment to close. One that stays open is ended with
    // the account's processes below: a session of the account is only ever
    // the one now opening.
    const int64_t start = operations.clock();
    std::vector<std::string> open = operations.openSessions(account.uid);
    // Polls until no session is left open or sessionsClose milliseconds have passed since start;
    // for example, a poll of 100 and a sessionsClose of 2000 give about 20 checks at most.
    while (!open.empty() && operations.clock() - start < limits.sessionsClose) {
        operations.pause(limits.poll);
        open = operations.openSessions(account.uid);
    }
    std::string report = open.empty() ? "" : "; ended the open sessions " + joined(open);

    std::string error, step;
    // Jobs are removed before processes are ended, so that none starts a process of the account
    // afterwards; the check at the end catches any process that does.
    if (!operations.removeJobs(account, step, error)) {
        operations.say(refused + "its jobs could not be removed: " + error);
        return Outcome::Refused;
    }
    report += "; removed " + step;
    if (!operations.endProcesses(account.uid, limits.processesEnd, error)) {
        operations.say(refused + error);
        return Outcome::Refused;
    }
    // Leftovers are removed only once the account's processes have ended, and the home is
    // unmounted before it is renewed.
    if (!operations.removeLeftovers(account, step, error)) {
        operations.say(refused + "what the account left could not be removed: " + error);
        return Outcome::Refused;
    }
    report += ", " + step;
    if (!operations.unmountHome(account, step, error)) {
        operations.say(refused + "its home could not be unmounted: " + error);
        return Outcome::Refused;
    }
    report += ", " + step;
    // renewHome is empty when systemOperations was told not to renew, which skips this step and
    // leads to Cleaned.
    if (operations.renewHome && !operations.renewHome(account, error)) {
        operations.say(refused + "its desktop could not be renewed: " + error);
        return Outcome::Refused;
    }
    // Nothing may have come back meanwhile (a job, a program started by
    // something the steps above missed).
    if (operations.hasProcesses(account.uid)) {
        operations.say(refused + "processes of the account run again after the clean start");
        return Outcome::Refused;
    }
    if (operations.renewHome) {
        operations.say("the desktop of " + account.name
                       + " is renewed from its saved desktop for the session now opening" + report);
        return Outcome::Renewed;
    }
    operations.say("the session of " + account.name + " starts clean, on the home as it was" + report);
    return Outcome::Cleaned;
}

Operations systemOperations(const DesktopRenewal::Paths &paths, bool renew, uint64_t sizeBytes,
                  std::function<void(const std::string &)> say)
{
    Operations operations;
    // Returns the ids of the uid's sessions that are not closing; a negative count from
    // sd_uid_get_sessions skips the loop and reports none.
    operations.openSessions = [](uid_t uid) {
        std::vector<std::string> open;
        char **sessions = nullptr;
        const int count = sd_uid_get_sessions(uid, 0, &sessions);
        for (int i = 0; i < count; ++i) {
            char *state = nullptr;
            // A session whose state cannot be read any more has just gone.
            if (sd_session_get_state(sessions[i], &state) >= 0 && std::strcmp(state, "closing") != 0)
                open.emplace_back(sessions[i]);
            std::free(state);
            // Each id string and the array itself are the caller's to free, as libsystemd hands
            // them out.
            std::free(sessions[i]);
        }
        std::free(sessions);
        return open;
    };
    operations.removeJobs = [paths](const DesktopRenewal::Account &account, std::string &report, std::string &error) {
        uint64_t removed = 0;
        const bool done = DesktopRenewal::removeJobs(account, paths, removed, error);
        // The count is reported even when the removal failed partway.
        report = std::to_string(removed) + " jobs and lingerings";
        return done;
    };
    operations.endProcesses = [](uid_t uid, int64_t limitMs, std::string &error) {
        return DesktopRenewal::endAccountProcesses(uid, limitMs, error);
    };
    operations.removeLeftovers = [paths](const DesktopRenewal::Account &account, std::string &report,
                                         std::string &error) {
        return DesktopRenewal::removeLeftovers(account, paths, report, error);
    };
    operations.unmountHome = [](const DesktopRenewal::Account &account, std::string &report, std::string &error) {
        uint64_t unmounted = 0;
        const bool done = DesktopRenewal::unmountBelow(account.home, unmounted, error);
        report = std::to_string(unmounted) + " mounts on the home";
        return done;
    };
    if (renew) {
        operations.renewHome = [paths, sizeBytes](const DesktopRenewal::Account &account, std::string &error) {
            return DesktopRenewal::renewHome(account, paths, sizeBytes, error);
        };
    }
    operations.hasProcesses = [](uid_t uid) { return DesktopRenewal::accountHasProcesses(uid); };
    operations.clock = monotonicMs;
    operations.pause = [](int64_t milliseconds) {
        // Split for timespec: 1500 ms gives 1 s and 500000000 ns.
        const timespec pause{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000};
        ::nanosleep(&pause, nullptr);
    };
    operations.say = std::move(say);
    return operations;
}

} // namespace SessionRenewal
