#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The system's processes as /proc lists them.
namespace Processes {

// Calls `visit` with the id of each process in `procRoot` (a /proc) until
// it returns false. False when `procRoot` cannot be listed.
bool forEach(const std::string &procRoot, const std::function<bool(pid_t)> &visit);

// Whether the process runs as `uid` (its real or its effective user) and is
// not a zombie (which runs nothing and holds nothing; its parent reaps it).
// False too when it has ended.
bool runsAs(const std::string &procRoot, pid_t pid, uid_t uid);

// Whether any process of `procRoot` runs as `uid` (runsAs). True when
// `procRoot` cannot be listed: nothing is known to be gone.
bool anyRunsAs(const std::string &procRoot, uid_t uid);

// The process's environment, its entries in order; at most `limit` bytes
// are read, and an entry cut there is left out.
std::vector<std::string> environment(pid_t pid, size_t limit = 64 * 1024);

// The value of `name` in an environment block; none when it is not set.
std::optional<std::string> valueOf(const std::vector<std::string> &environment, const std::string &name);

// Starts a process that becomes `uid` and `gid` alone (no other group) and
// sends SIGKILL to every process of that user: as that user, kill(-1)
// reaches exactly those. The caller reaps it: it exits 0, or 126 when it
// could not become the user. Refuses root (-1, `error` says why), and -1
// when it cannot fork. Only async-signal-safe calls run in the child: the
// caller may have threads.
pid_t startKiller(uid_t uid, gid_t gid, std::string &error);

} // namespace Processes
