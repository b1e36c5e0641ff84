#pragma once

#include "root-guard/clientenvironment.h"
#include "root-guard/clientprocess.h"
#include "root-guard/desktopsessions.h"

#include <string>
#include <vector>

// Who runs what for one desktop session: the client under its own account,
// and the customer's commands (hooks, the web link) as the session's user.
struct LaunchSettings
{
    std::string program;     // the client, absolute
    std::string clientUser;  // empty: the session's own user
    // Where the clients' runtime folders and cookies go; only root may
    // write it.
    std::string runtimeRoot = "/run/orbin";
    // The client user's cache (fonts and the like), kept across sessions:
    // used when it is that user's own folder, 0700.
    std::string cacheFolder = "/var/cache/orbin";
};

// An account as the guard starts processes under it.
struct LaunchAccount
{
    UserAccount account;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The account of `uid` or `name` with its groups. False (with `error`) when
// there is none, or its groups cannot be listed.
bool findLaunchAccount(uid_t uid, LaunchAccount &found, std::string &error);
bool findLaunchAccount(const std::string &name, LaunchAccount &found, std::string &error);

// Everything the client of `session` is started with: as the client user
// when there is one, with a runtime folder of its own and its own copy of
// the display's cookie; otherwise as the session's user. False (with
// `error`) when it must not or cannot be started there.
bool prepareClientLaunch(const DesktopSession &session, const LaunchSettings &settings,
                         ClientLaunch &launch, std::string &error);

// Removes what prepareClientLaunch made for `sessionId` under the runtime
// root (the client's folder and its cookie), once the session is over. True
// when nothing is left; otherwise `error` says why.
bool removeClientFolder(const LaunchSettings &settings, const std::string &sessionId, std::string &error);

// The desktop user's runtime folder that logind made, or empty.
std::string desktopRuntimeFolder(uid_t uid);

// The guard's own environment, from which only a few entries are passed on.
std::vector<std::string> guardEnvironment();
