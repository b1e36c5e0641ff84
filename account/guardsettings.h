#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The guard's own settings, root's: /etc/orbin/guard.conf, NAME=VALUE lines,
// # starting a comment. Missing, every setting keeps its default.
struct GuardSettings
{
    // The customer account whose desktop is renewed from its saved desktop at
    // every session's end and every boot; empty: off.
    std::string renewDesktop;
    // CUSTOMER=NAME [SESSION]: the account whose sessions the lock screen
    // starts (without a password) once the server opens one (RENEW_DESKTOP's
    // account when only that is given), and the desktop session it starts (a name of /usr/share/xsessions or
    // /usr/share/wayland-sessions; empty: the display manager's default).
    std::string customer;
    std::string customerSession;
    // What the renewed home may hold, the saved desktop included.
    uint64_t desktopSize = uint64_t(2) << 30;

    static constexpr const char *DefaultPath = "/etc/orbin/guard.conf";
};

// The one reader of the file: the guard, the daemon and PAM's step all take
// the customer account and its desktop from here, so a line means the same
// to each of them.
// Reads the settings at `path` into `settings`. A file that anyone but root
// could have written, or a link, is not read (false, with `error`); a line
// that cannot be used is skipped and told in `notes`.
bool readGuardSettings(const std::string &path, GuardSettings &settings, std::vector<std::string> &notes,
                       std::string &error);
