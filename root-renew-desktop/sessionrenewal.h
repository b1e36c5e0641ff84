#pragma once

#include "account/desktoprenewal.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A clean start for every session of the customer account. PAM runs this
// as root (pam_exec, in the session stack before pam_systemd), so it comes
// before the session's first process and before the account's service
// manager, whatever ended the session before: the server's logout, a power
// cut, a crash.
//
// In this order: the account's jobs go (so that none starts again), then
// every process of the account, then what it left outside its home, then
// whatever is mounted on or below its home; then the home is renewed from
// its saved desktop (when the account's desktop is renewed), and last it is
// checked that nothing of the account runs. Any step that fails refuses the
// session: the next customer never gets what the last one left.
namespace SessionRenewal {

// Where the PAM step leaves the reason when it refused the account's last
// session (removed once one starts): the lock screen then says the PC is
// out of order. Root's, readable by all.
inline constexpr const char *RefusedFile = "/run/orbin-session-refused";

// What PAM's step does for `user` coming in through `service`, at the
// account step (`opening` false) or as the session opens: the customer
// account comes in only through the lock screen's automatic login, and its
// service manager, which logind starts for such a session; each of its
// sessions starts clean. Everyone else passes.
enum class Gate {
    Pass,
    Refuse,
    CleanStart,
};
Gate gate(bool opening, const std::string &service, const std::string &user, const std::string &customer);

// The service of LightDM's automatic login, the lock screen's way in.
inline constexpr const char *GreeterService = "lightdm-autologin";

struct Operations
{
    // logind's sessions of the account that are open (not closing).
    std::function<std::vector<std::string>(uid_t)> openSessions;
    // Each step: false, with the error, when it failed; `report` says what
    // went.
    std::function<bool(const DesktopRenewal::Account &, std::string &report, std::string &error)> removeJobs;
    std::function<bool(uid_t, int64_t limitMs, std::string &error)> endProcesses;
    std::function<bool(const DesktopRenewal::Account &, std::string &report, std::string &error)> removeLeftovers;
    std::function<bool(const DesktopRenewal::Account &, std::string &report, std::string &error)> unmountHome;
    // Empty when the account's desktop is not renewed: its home stays.
    std::function<bool(const DesktopRenewal::Account &, std::string &error)> renewHome;
    std::function<bool(uid_t)> hasProcesses;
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
    Renewed, // clean, on a home renewed from the saved desktop
    Cleaned, // clean, on the home as it was (the desktop is not renewed)
    Refused, // the session must not open
};

Outcome prepareSession(const DesktopRenewal::Account &account, const Operations &operations, const Limits &limits = {});

// The real operations, with `paths`; a home of `sizeBytes` renewed from the
// saved desktop when `renew`.
Operations systemOperations(const DesktopRenewal::Paths &paths, bool renew, uint64_t sizeBytes,
                  std::function<void(const std::string &)> say);

} // namespace SessionRenewal
