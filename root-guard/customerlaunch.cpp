/*
 * Turns a session's user into what a process is started as: account, uid, gid and supplementary
 * groups, plus the environment customerEnvironment builds. prepareWindowLaunch ties these
 * together: it refuses root's sessions, looks the account up, and passes the runtime folder only
 * when it passes its checks.
 */
#include "root-guard/customerlaunch.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {
// Groups take at most two reads: getgrouplist fails when 64 slots are too few and sets count to
// the number needed, so the vector is grown once and read again; on success count is the real
// number, which the last resize keeps.
bool fill(const passwd *entry, LaunchAccount &found, std::string &error)
{
    found = LaunchAccount();
    // A missing home becomes / and a missing shell empty, which customerEnvironment turns into
    // /bin/sh.
    found.account = {entry->pw_name, entry->pw_dir ? entry->pw_dir : "/",
                     entry->pw_shell ? entry->pw_shell : ""};
    found.uid = entry->pw_uid;
    found.gid = entry->pw_gid;
    int count = 64;
    found.groups.resize(size_t(count));
    if (::getgrouplist(entry->pw_name, entry->pw_gid, found.groups.data(), &count) < 0) {
        found.groups.resize(size_t(count));
        if (::getgrouplist(entry->pw_name, entry->pw_gid, found.groups.data(), &count) < 0) {
            error = "the groups of " + found.account.name + " could not be listed";
            return false;
        }
    }
    found.groups.resize(size_t(std::max(count, 0)));
    return true;
}
} // namespace

bool findLaunchAccount(uid_t uid, LaunchAccount &found, std::string &error)
{
    errno = 0;
    const passwd *entry = ::getpwuid(uid);
    if (!entry) {
        error = "no account for user " + std::to_string(uid);
        return false;
    }
    return fill(entry, found, error);
}

std::string desktopRuntimeFolder(uid_t uid)
{
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat folder;
    // lstat, so a symbolic link does not count: only a real folder owned by the user is used,
    // otherwise XDG_RUNTIME_DIR is left unset.
    if (::lstat(runtime.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != uid)
        return {};
    return runtime;
}

std::vector<std::string> guardEnvironment()
{
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

bool prepareWindowLaunch(const DesktopSession &session, const std::string &program, WindowLaunch &launch,
                         std::string &error)
{
    if (session.uid == 0) {
        error = "the session is root's: no session window is started there";
        return false;
    }
    LaunchAccount desktop;
    if (!findLaunchAccount(session.uid, desktop, error))
        return false;
    // launch is replaced only once the account is found, so a failure leaves it untouched.
    launch = WindowLaunch();
    launch.program = program;
    launch.userName = desktop.account.name;
    launch.uid = desktop.uid;
    launch.gid = desktop.gid;
    launch.groups = desktop.groups;
    launch.environment =
        customerEnvironment(desktop.account, session, desktopRuntimeFolder(session.uid), guardEnvironment());
    return true;
}
