#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A customer account whose desktop is renewed for every customer: its home
// is a fresh tmpfs holding a copy of a saved desktop the owner saved, and what
// the account left in the temporary folders and the job spools goes.
//
// Everything here runs as root on trees a customer had in hand. It never
// follows a link, never leaves the tree it was given (a mount inside it is
// not entered), and refuses, changing nothing, a saved desktop or a home that is
// not what it should be.
namespace DesktopRenewal {

struct Paths
{
    // Root's, 0700: one folder per account, and its record (ACCOUNT.saved).
    std::string savedRoot = "/var/lib/orbin/desktop";
    // Shared and sticky: what the account left there goes, and what it left
    // inside root's sticky folders in them (/tmp/.X11-unix), at any depth.
    std::vector<std::string> temporaryFolders = {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"};
    std::string crontabs = "/var/spool/cron/crontabs";
    std::string atJobs = "/var/spool/cron/atjobs";
    // logind's record of the accounts whose service manager runs without a
    // session, from boot on (loginctl enable-linger): one file per name.
    std::string lingering = "/var/lib/systemd/linger";
    // The kernel's list of System V IPC objects (shm, sem, msg).
    std::string systemVIpc = "/proc/sysvipc";
};

struct Account
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// What a saved desktop holds, and when it was saved.
struct SavedDesktop
{
    std::string account;
    int64_t savedAt = 0; // seconds since the epoch
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t links = 0;
    uint64_t bytes = 0;
    uint64_t skipped = 0; // sockets, pipes, devices, other mounts: not kept
    // What the saved home held that belongs to the session it was saved
    // from, not to a desktop: left out of the saved desktop, by name.
    std::vector<std::string> leftOut;
};

// Whether a name at the top of a home is the session's, never a saved desktop's:
// the display's and the session manager's keys (.Xauthority,
// .ICEauthority), the session's error logs (.xsession-errors*) and the
// cache (.cache).
bool belongsToTheSession(const std::string &name);

// The account as the renewal takes it: a customer's (never root, never a
// system account below uid 1000), with an absolute home. False (with
// `error`) otherwise.
bool findAccount(const std::string &name, Account &account, std::string &error);

// Copies the account's home into the saved desktop root as a tree of root's,
// writable by root alone, replacing an earlier saved desktop only once the copy
// is whole. Links are kept as links, never followed; what belongs to the
// session (belongsToTheSession) is left out, and named in the record.
bool saveDesktop(const Account &account, const Paths &paths, SavedDesktop &record, std::string &error);

// The record of the account's saved desktop; false when there is none.
bool readSavedDesktop(const std::string &account, const Paths &paths, SavedDesktop &record, std::string &error);

// Gives the account a home that is exactly the saved desktop again:
// whatever is mounted on the home or below it (the tmpfs this mounted there
// before, and with it all the account wrote) is detached, a new one of
// `sizeBytes` is mounted on the home, and the saved desktop is copied into
// it as the account's own. Nothing of the account may run meanwhile.
bool renewHome(const Account &account, const Paths &paths, uint64_t sizeBytes, std::string &error);

// The size a tmpfs home is capped at, from "512M", "2G" or a byte count;
// false when the text is none of these, or below 16 MiB.
bool parseSize(const std::string &text, uint64_t &bytes);

} // namespace DesktopRenewal
