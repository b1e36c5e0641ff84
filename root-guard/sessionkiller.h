#pragma once

#include "root-guard/desktopsessions.h"

#include <sys/types.h>

#include <string>
#include <vector>

// Ends a session's processes without logind, when logind cannot or does not:
// through the session's control group and the user's service manager's.
class SessionKiller
{
public:
    virtual ~SessionKiller() = default;
    // Kills every process of the session's scope. `report` says what was
    // done, for the journal; false when nothing could be done.
    virtual bool killSession(const DesktopSession &session, std::string &report) = 0;
    // Kills the user's service manager (user@UID.service) and everything it
    // started.
    virtual bool killUserManager(uid_t uid, std::string &report) = 0;
    // Kills the processes of `uid` that run outside the user's own control
    // groups (user-UID.slice: its sessions and its service manager) and the
    // guard's: a session that logind never registered stays in the display
    // manager's group. False when none was found; `report` names them.
    virtual bool killUnregistered(uid_t uid, std::string &report) = 0;
};

// The real one, on the unified control group hierarchy (cgroup v2). A unit's
// group is found from the processes in it (/proc/PID/cgroup), and killed
// with its cgroup.kill, which takes what is forked meanwhile too.
class CgroupKiller : public SessionKiller
{
public:
    // The hierarchy's mount point (found when empty) and /proc, given by
    // the tests.
    explicit CgroupKiller(std::string cgroupRoot = {}, std::string procRoot = "/proc");
    bool killSession(const DesktopSession &session, std::string &report) override;
    bool killUserManager(uid_t uid, std::string &report) override;
    bool killUnregistered(uid_t uid, std::string &report) override;

    // The group of a process ("0::" line of /proc/PID/cgroup), or empty.
    std::string groupOf(pid_t pid) const;
    // The processes that a group itself (not its subgroups) lists.
    bool members(const std::string &group, std::vector<pid_t> &pids) const;

private:
    bool killUnit(const std::string &unit, std::string &report);
    std::string findUnitGroup(const std::string &unit, std::string &error) const;

    std::string m_cgroupRoot;
    std::string m_procRoot;
};

// The group of `unit` in a process's group path ("0::" line of
// /proc/PID/cgroup): the path up to the first unit on it (a .scope or
// .service), when that unit is `unit`; empty otherwise. Units below the first
// one are the user's own, in the group delegated to their service manager,
// and never taken for the system's.
std::string unitGroup(const std::string &path, const std::string &unit);
