#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A customer account whose desktop is renewed for every customer: its home
// is a fresh tmpfs holding a copy of a template the owner saved, and what
// the account left in the temporary folders and the job spools goes.
//
// Everything here runs as root on trees a customer had in hand. It never
// follows a link, never leaves the tree it was given (a mount inside it is
// not entered), and refuses, changing nothing, a template or a home that is
// not what it should be.
namespace DesktopRenewal {

struct Paths
{
    // Root's, 0700: one folder per account, and its record (ACCOUNT.saved).
    std::string templateRoot = "/var/lib/orbin/desktop";
    std::vector<std::string> temporaryFolders = {"/tmp", "/var/tmp", "/dev/shm"};
    std::string crontabs = "/var/spool/cron/crontabs";
    std::string atJobs = "/var/spool/cron/atjobs";
    // logind's record of the accounts whose service manager runs without a
    // session, from boot on (loginctl enable-linger): one file per name.
    std::string lingering = "/var/lib/systemd/linger";
};

struct Account
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// What a template holds, and when it was saved.
struct TemplateRecord
{
    std::string account;
    int64_t savedAt = 0; // seconds since the epoch
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t links = 0;
    uint64_t bytes = 0;
    uint64_t skipped = 0; // sockets, pipes, devices, other mounts: not kept
};

// The account as the renewal takes it: a customer's (never root, never a
// system account below uid 1000), with an absolute home. False (with
// `error`) otherwise.
bool findAccount(const std::string &name, Account &account, std::string &error);

// Copies the account's home into the template root as a tree of root's,
// writable by root alone, replacing an earlier template only once the copy
// is whole. Links are kept as links, never followed.
bool saveTemplate(const Account &account, const Paths &paths, TemplateRecord &record, std::string &error);

// The record of the account's template; false when there is none.
bool readTemplate(const std::string &account, const Paths &paths, TemplateRecord &record, std::string &error);

// Gives the account a home that is exactly the template again: the tmpfs
// this mounted there before (and with it all the account wrote) is
// detached, a fresh one of `sizeBytes` is mounted on the home, and the
// template is copied into it as the account's own. Nothing of the account
// may run meanwhile.
bool renewHome(const Account &account, const Paths &paths, uint64_t sizeBytes, std::string &error);

// Removes what the account owns at the top of each temporary folder (whole,
// when a folder), its crontab, its at jobs and its lingering. `report`
// counts what went.
bool removeLeftovers(const Account &account, const Paths &paths, std::string &report, std::string &error);

// Whether any process runs as the account (its real or effective user), per
// /proc, zombies aside; true when /proc cannot be read, so that nothing is
// renewed then.
bool accountHasProcesses(uid_t uid);

// Kills every process of the account with SIGKILL, again and again, until
// /proc lists none or `limitMs` milliseconds have passed. A child of the
// caller's becomes the account and sends the signal to all it may signal
// (kill -1), so a process that keeps forking cannot slip past a list. False,
// with `error`, when some are left.
bool endAccountProcesses(uid_t uid, int64_t limitMs, std::string &error);

// The size a tmpfs home is capped at, from "512M", "2G" or a byte count;
// false when the text is none of these, or below 16 MiB.
bool parseSize(const std::string &text, uint64_t &bytes);

} // namespace DesktopRenewal
