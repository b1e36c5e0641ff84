#pragma once

#include "guard/clientprocess.h"
#include "guard/desktopsessions.h"

#include <string>

// Who runs what for one desktop session: the client under its own account,
// and the customer's commands (hooks, the web link) as the session's user.
struct LaunchSettings
{
    std::string program;     // the client, absolute
    std::string clientUser;  // empty: the session's own user
};

// Everything the client of `session` is started with. False (with `error`)
// when it must not or cannot be started there.
bool PrepareClientLaunch(const DesktopSession &session, const LaunchSettings &settings,
                         ClientLaunch &launch, std::string &error);
