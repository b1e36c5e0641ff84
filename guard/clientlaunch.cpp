/*
 * Gathers what the guard needs to start a client in a desktop session. That is the account of the
 * session's uid, its primary and supplementary groups, the runtime folder when that uid owns one,
 * and an environment built from the account, the session and the guard's own environment. A uid
 * without an account fails, and root's session is refused.
 */
#include "guard/clientlaunch.h"

#include "guard/clientenvironment.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

extern char **environ;

namespace {
// The guard's environment, copied as strings for ClientEnvironment.
std::vector<std::string> ownEnvironment()
{
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}
} // namespace

bool PrepareClientLaunch(const DesktopSession &session, const LaunchSettings &settings,
                         ClientLaunch &launch, std::string &error)
{
    errno = 0;
    const passwd *account = ::getpwuid(session.uid);
    if (!account) {
        error = "no account for user " + std::to_string(session.uid);
        return false;
    }
    if (session.uid == 0) {
        error = "the session is root's: no client is started there";
        return false;
    }
    launch = ClientLaunch();
    launch.program = settings.program;
    launch.userName = account->pw_name;
    launch.uid = account->pw_uid;
    launch.gid = account->pw_gid;
    // A first guess of 64 slots. When the list is longer, getgrouplist fails and sets count to the
    // size it needs, so the second call gets exactly that room.
    int count = 64;
    launch.groups.resize(size_t(count));
    if (::getgrouplist(account->pw_name, account->pw_gid, launch.groups.data(), &count) < 0) {
        launch.groups.resize(size_t(count));
        if (::getgrouplist(account->pw_name, account->pw_gid, launch.groups.data(), &count) < 0) {
            error = std::string("the groups of ") + account->pw_name + " could not be listed";
            return false;
        }
    }
    // Shrinks the vector to the count actually filled.
    launch.groups.resize(size_t(std::max(count, 0)));

    // The user's runtime folder, when logind made one for them.
    std::string runtime = "/run/user/" + std::to_string(session.uid);
    struct stat folder;
    // Kept only when it is a folder owned by the session's uid; anything else leaves runtime
    // empty.
    if (::stat(runtime.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != session.uid)
        runtime.clear();

    launch.environment = ClientEnvironment({account->pw_name, account->pw_dir, account->pw_shell ? account->pw_shell : ""},
                                           session, runtime, ownEnvironment());
    return true;
}
