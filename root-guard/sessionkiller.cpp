/*
 * Ends processes through the unified control group hierarchy rather than through logind. A unit's
 * group is found by walking /proc for a process whose "0::" group path holds that unit as its
 * first .scope or .service. The kill itself writes "1" to the group's cgroup.kill.
 * killUnregistered works per process instead: it SIGKILLs a uid's processes that sit outside both
 * the user's slice and the guard's own group. The hierarchy root is either given or probed once in
 * the constructor. With no root, every unit kill fails with a report.
 */
#include "root-guard/sessionkiller.h"

#include "posix/descriptor.h"
#include "posix/processes.h"
#include "posix/splittext.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// 1 MiB.
constexpr size_t FileLimit = 1 << 20;

bool endsWith(const std::string &text, const char *suffix)
{
    const size_t size = std::strlen(suffix);
    return text.size() >= size && text.compare(text.size() - size, size, suffix) == 0;
}

// A small file of the kernel's, whole (at most FileLimit bytes).
bool readFile(const std::string &path, std::string &content)
{
    bool cut = false;
    // A file longer than FileLimit counts as unreadable, so a cut-off cgroup or procs text never
    // passes for a whole one.
    return readFileUpTo(path, FileLimit, content, &cut) && !cut;
}

} // namespace

std::string unitGroup(const std::string &path, const std::string &unit)
{
    // Only absolute paths are looked at; an empty or relative one gives an empty result.
    if (path.empty() || path[0] != '/')
        return {};
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (endsWith(component, ".scope") || endsWith(component, ".service"))
            return component == unit ? path.substr(0, end) : std::string();
        start = end + 1;
    }
    return {};
}

CgroupKiller::CgroupKiller(std::string cgroupRoot, std::string procRoot)
    : m_cgroupRoot(std::move(cgroupRoot)), m_procRoot(std::move(procRoot))
{
    // A given root is used as it is, without this probe.
    if (!m_cgroupRoot.empty())
        return;
    // The unified hierarchy, as Debian 12 and 13 mount it.
    const char *root = "/sys/fs/cgroup";
    struct stat status;
    // Both interface files must exist at the mount point; otherwise m_cgroupRoot stays empty and
    // killUnit refuses every unit.
    if (::stat((std::string(root) + "/cgroup.procs").c_str(), &status) == 0
        && ::access((std::string(root) + "/cgroup.subtree_control").c_str(), F_OK) == 0)
        m_cgroupRoot = root;
}

bool CgroupKiller::killSession(const DesktopSession &session, std::string &report)
{
    return killUnit("session-" + session.id + ".scope", report);
}

bool CgroupKiller::killUserManager(uid_t uid, std::string &report)
{
    if (uid == 0) {
        report = "root's service manager is never killed";
        return false;
    }
    return killUnit("user@" + std::to_string(uid) + ".service", report);
}

bool CgroupKiller::killUnregistered(uid_t uid, std::string &report)
{
    report.clear();
    // The guard's own group, so that processes started in it are spared.
    const std::string own = groupOf(::getpid());
    const std::string users = "/user.slice/user-" + std::to_string(uid) + ".slice/";
    // The added "/" keeps "/a/b" from matching "/a/bc". An empty folder matches nothing, so an
    // unreadable own group spares nothing by this test.
    const auto inside = [](const std::string &group, const std::string &folder) {
        return !folder.empty() && (group == folder || group.compare(0, folder.size() + 1, folder + "/") == 0);
    };
    int killed = 0;
    const bool listed = Processes::forEach(m_procRoot, [&](pid_t pid) {
        if (!Processes::runsAs(m_procRoot, pid, uid))
            return true;
        const std::string group = groupOf(pid);
        // A process that has just ended has no group to tell.
        if (group.empty() || group.compare(0, users.size(), users) == 0 || inside(group, own))
            return true;
        // Only successful kills are counted, and only the first 8 are named. For example, 11 kills
        // give 8 names plus " and 3 more".
        if (::kill(pid, SIGKILL) == 0 && ++killed <= 8)
            report += (report.empty() ? "" : ", ") + std::to_string(pid) + " in " + group;
        return true;
    });
    // If /proc cannot be listed, the result is false, while report still names whatever was killed
    // before the failure.
    if (!listed)
        return false;
    if (killed > 8)
        report += " and " + std::to_string(killed - 8) + " more";
    return killed > 0;
}

std::string CgroupKiller::groupOf(pid_t pid) const
{
    std::string content;
    if (!readFile(m_procRoot + "/" + std::to_string(pid) + "/cgroup", content))
        return {};
    for (const std::string &line : splitText(content, "\n")) {
        // The "0::" line is the unified hierarchy's entry; lines of other hierarchies are skipped.
        if (line.compare(0, 3, "0::") == 0)
            return line.substr(3);
    }
    return {};
}

std::string CgroupKiller::findUnitGroup(const std::string &unit, std::string &error) const
{
    std::string found;
    // The callback asks for more processes only while no group has been found yet.
    const bool listed = Processes::forEach(m_procRoot, [&](pid_t pid) {
        found = unitGroup(groupOf(pid), unit);
        return found.empty();
    });
    // error is set only when the walk fails. killUnit checks it before any group found.
    if (!listed)
        error = systemError(m_procRoot);
    return found;
}

bool CgroupKiller::killUnit(const std::string &unit, std::string &report)
{
    if (m_cgroupRoot.empty()) {
        report = unit + ": no unified control group hierarchy (cgroup v2) is mounted";
        return false;
    }
    std::string error;
    const std::string group = findUnitGroup(unit, error);
    if (!error.empty()) {
        report = unit + ": its processes cannot be found: " + error;
        return false;
    }
    // A unit with no process left counts as done, not as a failure.
    if (group.empty()) {
        report = unit + ": no process is left in it";
        return true;
    }
    // The group path starts with "/", so the root plus the group gives a full folder such as
    // ".../user.slice/user-1000.slice/session-3.scope".
    const std::string folder = m_cgroupRoot + group;
    const std::string killFile = folder + "/cgroup.kill";
    const int fd = ::open(killFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        const bool written = ::write(fd, "1", 1) == 1;
        // The error text is taken before close, so errno still comes from the write.
        const std::string failure = written ? std::string() : systemError("writing " + killFile);
        ::close(fd);
        if (written) {
            report = unit + ": every process in " + folder + " killed (cgroup.kill)";
            return true;
        }
        report = unit + ": " + failure;
        return false;
    }
    // Every kernel Debian 12 and 13 ship has cgroup.kill (Linux 5.14 on).
    report = unit + ": " + systemError(killFile);
    return false;
}

bool CgroupKiller::members(const std::string &group, std::vector<pid_t> &pids) const
{
    std::string procs;
    // With no hierarchy or an unreadable cgroup.procs the result is false, and pids is left
    // untouched.
    if (m_cgroupRoot.empty() || !readFile(m_cgroupRoot + group + "/cgroup.procs", procs))
        return false;
    for (const std::string &line : splitText(procs, "\n")) {
        // pids is appended to, not cleared. Blank or non-numeric lines give 0 and are skipped.
        if (const pid_t pid = pid_t(std::atol(line.c_str())); pid > 0)
            pids.push_back(pid);
    }
    return true;
}
