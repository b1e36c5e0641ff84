#pragma once

#include "account/desktoprenewal.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

// What a customer account leaves behind for the next customer, and its
// removal: as root, before the account's next session opens and with
// nothing of the account running (the jobs go first, so that none starts
// again once the processes are ended).
namespace DesktopRenewal {

// Removes the account's crontab, its at jobs and its lingering (which
// would start its service manager at boot, before any session). Spools
// that do not exist (cron or at not installed, no one lingering) are fine.
// `removed` counts what went.
bool removeJobs(const Account &account, const Paths &paths, uint64_t &removed, std::string &error);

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

// Removes what the account left outside its home: its entries in the
// temporary folders and inside root's sticky folders there at any depth
// (whole, when a folder), its System V shared memory, semaphores and
// message queues, its POSIX message queues, and the contents of its
// keyrings in the kernel (persistent, user and user session). `report`
// says what went. False, with `error`, when anything of the account could
// not be removed; the rest is removed all the same.
bool removeLeftovers(const Account &account, const Paths &paths, std::string &report, std::string &error);

// Detaches everything mounted on `home` or anywhere below it, whatever its
// source, stacked mounts too, until the mount table lists none. `unmounted`
// counts the mounts detached.
bool unmountBelow(const std::string &home, uint64_t &unmounted, std::string &error);

} // namespace DesktopRenewal
