#pragma once

#include "root-guard/customerenvironment.h"
#include "root-guard/desktopsessions.h"
#include "root-guard/windowprocess.h"

#include <string>
#include <vector>

// What the guard starts as a session's user (the session window, the
// customer's commands) is started as and with.

// An account as the guard starts processes under it.
struct LaunchAccount
{
    UserAccount account;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The account of `uid` with its groups. False (with `error`) when there is
// none, or its groups cannot be listed.
bool findLaunchAccount(uid_t uid, LaunchAccount &found, std::string &error);

// Everything `program` (absolute) is started with in `session`: as the
// session's user, in the session's environment. False (with `error`) when it
// must not or cannot be started there: never in a session of root's.
bool prepareWindowLaunch(const DesktopSession &session, const std::string &program, WindowLaunch &launch,
                         std::string &error);

// The desktop user's runtime folder that logind made, or empty.
std::string desktopRuntimeFolder(uid_t uid);

// The guard's own environment, from which only a few entries are passed on.
std::vector<std::string> guardEnvironment();
