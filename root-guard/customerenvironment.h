#pragma once

#include "root-guard/desktopsessions.h"

#include <string>
#include <vector>

struct UserAccount
{
    std::string name;
    std::string home;
    std::string shell;
};

// The whole environment of what the guard runs as the session's user (the
// session window, a command line, the web link), built by the guard: the
// account's own entries, the session's display and type, a fixed PATH, and
// from the session's processes only what a desktop program needs to reach
// the display and speak the user's language (XAUTHORITY, WAYLAND_DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, the desktop's name, LANG, LANGUAGE, LC_*).
// Nothing else of the user's: no LD_*, no QT_*, no PATH. From the guard's
// own environment (root's, never the user's) come the time zone, the
// language when the session names none, and the sanitizers' options of a
// test build. Entries with control characters or longer than 4096 bytes are
// dropped.
std::vector<std::string> customerEnvironment(const UserAccount &account,
                                             const DesktopSession &session,
                                             const std::string &runtimeFolder,
                                             const std::vector<std::string> &guardEnvironment);
