/*
 * Reads process facts from a /proc tree. forEach lists the entries whose names are numbers, runsAs
 * reads one process's status file, and anyRunsAs combines the two, stopping at the first match.
 * environment splits a process's NUL-separated environment block, and valueOf searches the result.
 * startKiller forks a child that becomes one user and signals every process it can reach.
 */
#include "posix/processes.h"

#include "posix/descriptor.h"
#include "posix/splittext.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

namespace Processes {

bool forEach(const std::string &procRoot, const std::function<bool(pid_t)> &visit)
{
    DIR *listing = ::opendir(procRoot.c_str());
    if (!listing)
        return false;
    while (const dirent *entry = ::readdir(listing)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips ".", ".." and any name with a non-digit tail: for "12a", strtol stops at 'a', so
        // *end is nonzero.
        if (pid <= 0 || *end)
            continue;
        if (!visit(pid_t(pid)))
            break;
    }
    ::closedir(listing);
    return true;
}

bool runsAs(const std::string &procRoot, pid_t pid, uid_t uid)
{
    std::string status;
    if (!readFileUpTo(procRoot + "/" + std::to_string(pid) + "/status", 16 * 1024, status))
        return false;
    // The kernel writes State: before Uid:.
    for (const std::string &line : splitText(status, "\n")) {
        char state = 0;
        // A zombie returns false before its Uid line is looked at; this relies on the State line
        // coming first.
        if (std::sscanf(line.c_str(), "State: %c", &state) == 1 && state == 'Z')
            return false;
        unsigned long real = 0, effective = 0;
        // Only the first two of the Uid line's fields are read: the real and effective ids.
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2)
            return real == uid || effective == uid;
    }
    return false;
}

bool anyRunsAs(const std::string &procRoot, uid_t uid)
{
    bool found = false;
    const bool listed = forEach(procRoot, [&](pid_t pid) {
        found = runsAs(procRoot, pid, uid);
        return !found;
    });
    // found holds the last visited process's answer; the lambda stops on true, so found is true
    // only if a match ended the walk.
    return found || !listed;
}

std::vector<std::string> environment(pid_t pid, size_t limit)
{
    std::vector<std::string> entries;
    std::string block;
    readFileUpTo("/proc/" + std::to_string(pid) + "/environ", limit, block);
    size_t start = 0;
    while (start < block.size()) {
        const size_t end = block.find('\0', start);
        if (end == std::string::npos)
            break; // a cut entry is not used
        // Empty entries between two NULs are skipped.
        if (end > start)
            entries.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::optional<std::string> valueOf(const std::vector<std::string> &environment, const std::string &name)
{
    const std::string prefix = name + '=';
    for (const std::string &entry : environment) {
        if (entry.compare(0, prefix.size(), prefix) == 0)
            return entry.substr(prefix.size());
    }
    return std::nullopt;
}

pid_t startKiller(uid_t uid, gid_t gid, std::string &error)
{
    if (uid == 0) {
        error = "refusing to kill every process of root";
        return -1;
    }
    const pid_t killer = ::fork();
    if (killer < 0) {
        error = systemError("fork");
        return -1;
    }
    if (killer == 0) {
        // Groups and gid change first, because after setresuid the child lacks the privilege to
        // change them; the getuid and geteuid checks make sure no other id was kept.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0
            || ::getuid() != uid || ::geteuid() != uid)
            ::_exit(126);
        ::kill(-1, SIGKILL);
        ::_exit(0);
    }
    return killer;
}

} // namespace Processes
