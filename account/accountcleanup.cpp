#include "account/accountcleanup.h"

#include "posix/clock.h"
#include "posix/processes.h"
#include "posix/safefiles.h"
#include "posix/splittext.h"

#include <linux/keyctl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace DesktopRenewal {
namespace {
using namespace SafeFiles;

// Debian's nogroup: a group that grants nothing.
constexpr gid_t NoGroup = 65534;
// The first uid of a customer's account on Debian.
constexpr uid_t FirstCustomerUid = 1000;
// Mounts stacked on one place are taken off one a round; a customer can
// stack as many as fusermount3 lets them, but not without end.
constexpr int UnmountRounds = 4096;

// Runs `work` in a child process and waits for it; the child's exit status
// 0 is success. What it writes to the descriptor it is given is returned in
// `said` (at most 4 KiB). For single-threaded callers (the PAM step, the
// tests): `work` is not held to what is async-signal-safe.
bool inChildOnce(int (*work)(int out, const void *context), const void *context, std::string &said,
                 std::string &error, bool &signalled)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error = systemError("pipe");
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        error = systemError("fork");
        ::close(pipe[0]);
        ::close(pipe[1]);
        return false;
    }
    if (child == 0) {
        ::close(pipe[0]);
        ::_exit(work(pipe[1], context));
    }
    ::close(pipe[1]);
    said.clear();
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (said.size() < 4096)
            said.append(buffer, size_t(got));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    signalled = WIFSIGNALED(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// inChildOnce, again when the child was killed (a child that becomes the
// account can be taken for a stray of the account's by the guard).
bool inChild(int (*work)(int out, const void *context), const void *context, std::string &said, std::string &error)
{
    bool signalled = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (inChildOnce(work, context, said, error, signalled))
            return true;
        if (!signalled)
            return false;
    }
    return false;
}

// Writes a text to a descriptor, as a child may.
void tell(int out, const char *text)
{
    const size_t size = std::strlen(text);
    if (::write(out, text, size) != ssize_t(size)) {
        // Nothing to be done: the parent reports the status alone.
    }
}

// The account's entry `name` in `folder` goes whole; a root's sticky folder
// is gone through the same way, at any depth; anything else stays.
bool cleanTemporaryEntry(int folder, dev_t device, const std::string &name, uid_t uid, int depth, uint64_t &removed,
                         std::string &error)
{
    struct stat entry;
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return true; // gone meanwhile
    if (entry.st_uid == uid)
        return removeEntry(folder, device, name, depth, removed, error);
    if (!S_ISDIR(entry.st_mode) || entry.st_uid != 0 || !(entry.st_mode & S_ISVTX) || entry.st_dev != device)
        return true;
    struct stat inner;
    Fd child = openFolder(folder, name, inner);
    if (!child.valid() || inner.st_ino != entry.st_ino || inner.st_dev != device)
        return true; // not the folder that was looked at: nobody of the account's made it so
    std::vector<std::string> names;
    if (!listLevel(child.get(), depth + 1, names, error))
        return false;
    bool done = true;
    for (const std::string &inside : names)
        done = cleanTemporaryEntry(child.get(), device, inside, uid, depth + 1, removed, error) && done;
    return done;
}

// The columns of one of the kernel's /proc/sysvipc tables that name an
// object and its owners.
struct IpcTable
{
    const char *file;
    const char *idColumn;
    int (*remove)(int id);
};

const IpcTable IpcTables[] = {
    {"shm", "shmid", [](int id) { return ::shmctl(id, IPC_RMID, nullptr); }},
    {"sem", "semid", [](int id) { return ::semctl(id, 0, IPC_RMID); }},
    {"msg", "msqid", [](int id) { return ::msgctl(id, IPC_RMID, nullptr); }},
};

// Removes the System V objects the account owns or made, as the tables
// list them. A table that does not exist (no such IPC in the kernel) lists
// nothing.
bool removeSystemVIpc(uid_t uid, const std::string &folder, uint64_t &removed, std::string &error)
{
    bool done = true;
    for (const IpcTable &table : IpcTables) {
        const std::string path = folder + '/' + table.file;
        std::FILE *file = std::fopen(path.c_str(), "re");
        if (!file) {
            if (errno == ENOENT)
                continue;
            error = systemError(path);
            done = false;
            continue;
        }
        char *line = nullptr;
        size_t size = 0;
        int idAt = -1, uidAt = -1, creatorAt = -1;
        for (bool header = true; ::getline(&line, &size, file) > 0; header = false) {
            std::vector<std::string> fields = splitText(line, " \t\n");
            std::erase(fields, std::string()); // the columns are padded with runs of blanks
            if (header) {
                for (size_t i = 0; i < fields.size(); ++i) {
                    if (fields[i] == table.idColumn)
                        idAt = int(i);
                    else if (fields[i] == "uid")
                        uidAt = int(i);
                    else if (fields[i] == "cuid")
                        creatorAt = int(i);
                }
                if (idAt < 0 || uidAt < 0 || creatorAt < 0) {
                    error = path + " is not a table this can read";
                    done = false;
                    break;
                }
                continue;
            }
            const size_t needed = size_t(std::max({idAt, uidAt, creatorAt}));
            if (fields.size() <= needed)
                continue;
            const auto number = [&](int at) { return std::strtoul(fields[size_t(at)].c_str(), nullptr, 10); };
            if (number(uidAt) != uid && number(creatorAt) != uid)
                continue;
            if (table.remove(int(number(idAt))) == 0) {
                ++removed;
            } else if (errno != EINVAL && errno != EIDRM) {
                error = systemError(std::string("cannot remove the System V ") + table.file + ' ' + fields[size_t(idAt)]);
                done = false;
            }
        }
        std::free(line);
        std::fclose(file);
    }
    return done;
}

// In a child with a mount namespace of its own: the message queue file
// system of this IPC namespace, mounted over /run there (only the child
// sees it), and the account's queues in it removed. Says how many.
int removeQueuesInChild(int out, const void *context)
{
    const uid_t uid = *static_cast<const uid_t *>(context);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("mqueue", "/run", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        tell(out, "the message queues cannot be listed: ");
        tell(out, std::strerror(errno));
        return 1;
    }
    const int folder = ::open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = folder < 0 ? nullptr : ::fdopendir(folder);
    if (!listing) {
        tell(out, "the message queues cannot be listed");
        return 1;
    }
    unsigned long removed = 0;
    int status = 0;
    while (const dirent *entry = ::readdir(listing)) {
        struct stat queue;
        if (entry->d_name[0] == '.' || ::fstatat(folder, entry->d_name, &queue, AT_SYMLINK_NOFOLLOW) != 0
            || queue.st_uid != uid)
            continue;
        if (::unlinkat(folder, entry->d_name, 0) == 0)
            ++removed;
        else if (errno != ENOENT)
            status = 1;
    }
    char count[32];
    std::snprintf(count, sizeof count, "%lu", removed);
    tell(out, count);
    if (status)
        tell(out, " (some could not be removed)");
    return status;
}

// As the account, in a child: the contents of its persistent keyring, its
// user keyring and its user session keyring cleared. A kernel (or a
// container) without keyrings gives the account none to keep anything in.
int clearKeyringsInChild(int out, const void *context)
{
    const auto *account = static_cast<const Account *>(context);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(account->gid, account->gid, account->gid) != 0
        || ::setresuid(account->uid, account->uid, account->uid) != 0) {
        tell(out, "cannot become the account to clear its keyrings");
        return 1;
    }
    const auto unavailable = [] { return errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM; };
    const long persistent = ::syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, -1L, long(KEY_SPEC_PROCESS_KEYRING));
    if (persistent < 0 && !unavailable()) {
        tell(out, "the persistent keyring cannot be found: ");
        tell(out, std::strerror(errno));
        return 1;
    }
    for (const long keyring : {persistent, long(KEY_SPEC_USER_KEYRING), long(KEY_SPEC_USER_SESSION_KEYRING)}) {
        if (keyring == -1)
            continue;
        if (::syscall(SYS_keyctl, KEYCTL_CLEAR, keyring) != 0 && !unavailable()) {
            tell(out, "a keyring cannot be cleared: ");
            tell(out, std::strerror(errno));
            return 1;
        }
    }
    return 0;
}

// The mount table's way of writing a path: octal escapes undone.
std::string unescapedMountPath(const std::string &text)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string path;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
            path += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

// The mount points at `home` or below it, as this process's mount table
// lists them; false when it cannot be read.
bool mountsBelow(const std::string &home, std::vector<std::string> &points)
{
    points.clear();
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return false;
    char *line = nullptr;
    size_t size = 0;
    while (::getline(&line, &size, table) > 0) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS ...
        const std::vector<std::string> fields = splitText(line, " \n");
        if (fields.size() < 5)
            continue;
        const std::string point = unescapedMountPath(fields[4]);
        if (point == home || point.compare(0, home.size() + 1, home + '/') == 0)
            points.push_back(point);
    }
    std::free(line);
    std::fclose(table);
    return true;
}
} // namespace

bool removeJobs(const Account &account, const Paths &paths, uint64_t &removed, std::string &error)
{
    bool done = true;
    // Root's or a system account's (at's is daemon's), never writable by
    // anyone else unless sticky.
    const auto systemSpool = [](const struct stat &status) {
        return status.st_uid < FirstCustomerUid && (!(status.st_mode & S_IWOTH) || (status.st_mode & S_ISVTX));
    };
    for (const std::string &path : {paths.crontabs, paths.atJobs, paths.lingering}) {
        const auto removeJob = [&](int spool, const struct stat &, const std::string &name) {
            struct stat entry;
            if (::fstatat(spool, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
                return true;
            const bool named = (path == paths.crontabs || path == paths.lingering) && name == account.name;
            if (!S_ISREG(entry.st_mode) || (!named && entry.st_uid != account.uid))
                return true;
            if (::unlinkat(spool, name.c_str(), 0) != 0) {
                error = systemError(path + '/' + name);
                return false;
            }
            ++removed;
            return true;
        };
        done = visitSystemFolder(path, systemSpool, " is not a spool that the system alone may change", removeJob,
                                 error)
               && done;
    }
    return done;
}

bool accountHasProcesses(uid_t uid)
{
    return Processes::anyRunsAs("/proc", uid);
}

bool endAccountProcesses(uid_t uid, int64_t limitMs, std::string &error)
{
    if (uid == 0) {
        error = "root's processes are never ended here";
        return false;
    }
    // The killer takes the account's group, or none that grants anything.
    const passwd *account = ::getpwuid(uid);
    const gid_t gid = account ? account->pw_gid : NoGroup;
    const int64_t start = monotonicMs();
    while (accountHasProcesses(uid)) {
        if (monotonicMs() - start >= limitMs) {
            error = "processes of uid " + std::to_string(uid) + " are still running "
                    + std::to_string(limitMs) + " ms after the first SIGKILL";
            return false;
        }
        const pid_t killer = Processes::startKiller(uid, gid, error);
        if (killer < 0)
            return false;
        int status = 0;
        while (::waitpid(killer, &status, 0) < 0 && errno == EINTR) {
        }
        // A killer killed itself (the guard ends the account's processes
        // outside its sessions too) just goes round again.
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            error = "the killer of uid " + std::to_string(uid) + " could not become that user";
            return false;
        }
        // The killed are reaped by their parents (the service manager's);
        // /proc lists them until then.
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}


bool removeLeftovers(const Account &account, const Paths &paths, std::string &report, std::string &error)
{
    bool done = true;
    uint64_t files = 0;
    const auto sharedButSticky = [](const struct stat &status) { return trusted(status, true); };
    for (const std::string &path : paths.temporaryFolders) {
        const auto clean = [&](int folder, const struct stat &status, const std::string &name) {
            std::string failure;
            if (cleanTemporaryEntry(folder, status.st_dev, name, account.uid, 0, files, failure))
                return true;
            error = path + ": " + failure;
            return false;
        };
        done = visitSystemFolder(path, sharedButSticky, " is neither root's alone nor shared and sticky", clean,
                                 error)
               && done;
    }

    uint64_t ipc = 0;
    done = removeSystemVIpc(account.uid, paths.systemVIpc, ipc, error) && done;
    std::string queues;
    if (!inChild(removeQueuesInChild, &account.uid, queues, error)) {
        error = queues.empty() ? "the message queues could not be removed" : queues;
        done = false;
    }
    std::string keyrings;
    if (!inChild(clearKeyringsInChild, &account, keyrings, error)) {
        error = keyrings.empty() ? "the keyrings could not be cleared" : keyrings;
        done = false;
    }
    report = std::to_string(files) + " temporary files and folders, " + std::to_string(ipc)
             + " System V objects, " + (queues.empty() ? std::string("no") : queues) + " message queues";
    return done;
}

bool unmountBelow(const std::string &home, uint64_t &unmounted, std::string &error)
{
    unmounted = 0;
    std::vector<std::string> parts;
    if (!components(home, parts) || parts.empty()) {
        error = home + " is not a plain absolute path";
        return false;
    }
    for (int round = 0; round < UnmountRounds; ++round) {
        std::vector<std::string> points;
        if (!mountsBelow(home, points)) {
            error = systemError("the mount table cannot be read");
            return false;
        }
        if (points.empty())
            return true;
        // The shallowest first: a detach takes everything below it along,
        // and nothing is looked up through a file system that is gone (a
        // FUSE mount whose program was killed answers nothing).
        std::sort(points.begin(), points.end(),
                  [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
        bool progress = false;
        for (const std::string &point : points) {
            if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
                ++unmounted;
                progress = true;
            } else if (errno != EINVAL && errno != ENOENT) {
                error = systemError("cannot unmount " + point);
                return false;
            }
        }
        if (!progress) {
            error = "the mounts below " + home + " cannot be detached";
            return false;
        }
    }
    error = "more than " + std::to_string(UnmountRounds) + " mounts are stacked below " + home;
    return false;
}

} // namespace DesktopRenewal
