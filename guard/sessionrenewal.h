#pragma once

#include "guard/desktoprenewal.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh desktop as a customer's session opens. PAM runs this as root
// (pam_exec, in the session stack before pam_systemd), so it comes before
// the session's first process and before the account's service manager,
// whatever ended the session before: the server's logout, a power cut, a
// crash.
//
// It never renews under an open session: while logind lists one of the
// account that is not closing, it waits, and in the end leaves the home as
// it is. Otherwise what is left of the account's earlier sessions is killed
// first, and then the home and the temporary files are renewed.
namespace SessionRenewal {

struct Parts
{
    // logind's sessions of the account that are open (not closing).
    std::function<std::vector<std::string>(uid_t)> openSessions;
    // Kills every process of the account; false, with the error, when some
    // are still there after `limitMs`.
    std::function<bool(uid_t, int64_t limitMs, std::string &error)> endProcesses;
    // Renews the home and removes the leftovers; false when the home was
    // not renewed. `report` says what went.
    std::function<bool(const DesktopRenewal::Account &, std::string &report, std::string &error)> renew;
    // Milliseconds of a monotonic clock, and a pause.
    std::function<int64_t()> clock;
    std::function<void(int64_t milliseconds)> pause;
    // One line for the journal.
    std::function<void(const std::string &)> say;
};

struct Limits
{
    int64_t sessionsClose = 5000; // an earlier session still closing
    int64_t processesEnd = 5000;  // the account's processes, once killed
    int64_t poll = 50;
};

enum class Outcome {
    Renewed,
    Kept,    // the home is as it was: a session is open, or the template or home was refused
    Refused, // the session must not open: the earlier customer's processes would not end
};

Outcome prepareSession(const DesktopRenewal::Account &account, const Parts &parts, const Limits &limits = {});

// The real parts: logind's records through sd-login, endAccountProcesses,
// renewHome and removeLeftovers with `paths` and a home of `sizeBytes`.
Parts systemParts(const DesktopRenewal::Paths &paths, uint64_t sizeBytes, std::function<void(const std::string &)> say);

} // namespace SessionRenewal
