#include "account/desktoprenewal.h"

#include "account/accountcleanup.h"
#include "posix/safefiles.h"
#include "posix/splittext.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

namespace DesktopRenewal {
namespace {
using namespace SafeFiles;

// The source named in the mount table for the homes this mounts.
constexpr const char *MountSource = "orbin-desktop";
constexpr uint64_t MinimumSize = uint64_t(16) << 20;
// A saved desktop's record is read up to this size (it names what was left
// out, one line each).
constexpr size_t RecordLimit = 64 * 1024;
// The first uid of a customer's account on Debian.
constexpr uid_t FirstCustomerUid = 1000;

// The account's home, `last` in `parent`, opened without following a link;
// invalid unless it is the account's and, given a `device`, on that one
// (nothing mounted on it).
Fd openHome(int parent, const std::string &last, const Account &account, std::optional<dev_t> device,
            struct stat &status, std::string &error)
{
    Fd home = openFolder(parent, last, status);
    if (!home.valid()) {
        error = systemError(account.home) + " (a link, or not a folder)";
        return Fd();
    }
    if (device && status.st_dev != *device) {
        error = account.home + " has a mount on it that is not a renewed home";
        return Fd();
    }
    if (status.st_uid != account.uid) {
        error = account.home + " is not " + account.name + "'s";
        return Fd();
    }
    return home;
}

// Who the copies belong to, and which mode bits they keep.
struct Owner
{
    uid_t uid;
    gid_t gid;
    mode_t keep; // of the source's mode
};

bool copyFile(int from, int to, const std::string &name, const struct stat &status, const Owner &owner,
              SavedDesktop &record, std::string &error)
{
    // Non-blocking: a pipe put in the regular file's place cannot hold the
    // copy up; it is found out by the check after the open.
    Fd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!source.valid() || ::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
        || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
        ++record.skipped;
        return true; // gone or replaced meanwhile: not kept
    }
    const mode_t mode = status.st_mode & owner.keep;
    Fd target(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) {
        error = systemError("cannot make " + name);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = systemError("cannot read " + name);
            return false;
        }
        if (got == 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const ssize_t put = ::write(target.get(), buffer + at, size_t(got - at));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                error = systemError("cannot write " + name);
                return false;
            }
            at += put;
        }
        record.bytes += uint64_t(got);
    }
    const timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (::fchown(target.get(), owner.uid, owner.gid) != 0 || ::fchmod(target.get(), mode) != 0
        || ::futimens(target.get(), times) != 0) {
        error = systemError("cannot hand over " + name);
        return false;
    }
    ++record.files;
    return true;
}

// Copies the tree in `from` into the empty folder `to`, never leaving the
// device of `from`, never following a link.
bool copyTree(int from, dev_t device, int to, const Owner &owner, int depth, SavedDesktop &record,
              std::string &error, bool leaveSessionOut = false)
{
    std::vector<std::string> names;
    if (!listLevel(from, depth, names, error))
        return false;
    for (const std::string &name : names) {
        if (leaveSessionOut && depth == 0 && belongsToTheSession(name)) {
            record.leftOut.push_back(name);
            continue;
        }
        struct stat status;
        if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            error = systemError(name);
            return false;
        }
        if (S_ISREG(status.st_mode)) {
            if (!copyFile(from, to, name, status, owner, record, error))
                return false;
        } else if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            const ssize_t size = ::readlinkat(from, name.c_str(), target, sizeof target - 1);
            if (size < 0) {
                ++record.skipped;
                continue;
            }
            target[size] = '\0';
            if (::symlinkat(target, to, name.c_str()) != 0
                || ::fchownat(to, name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
                error = systemError("cannot make the link " + name);
                return false;
            }
            ++record.links;
        } else if (S_ISDIR(status.st_mode) && status.st_dev == device) {
            struct stat inner;
            Fd source = openFolder(from, name, inner);
            if (!source.valid() || inner.st_ino != status.st_ino || inner.st_dev != device) {
                ++record.skipped;
                continue;
            }
            if (::mkdirat(to, name.c_str(), 0700) != 0) {
                error = systemError("cannot make " + name);
                return false;
            }
            struct stat made;
            Fd target = openFolder(to, name, made);
            if (!target.valid()) {
                error = systemError("cannot open " + name);
                return false;
            }
            if (!copyTree(source.get(), device, target.get(), owner, depth + 1, record, error))
                return false;
            const timespec times[2] = {inner.st_atim, inner.st_mtim};
            if (::fchown(target.get(), owner.uid, owner.gid) != 0
                || ::fchmod(target.get(), inner.st_mode & owner.keep) != 0 || ::futimens(target.get(), times) != 0) {
                error = systemError("cannot hand over " + name);
                return false;
            }
            ++record.folders;
        } else {
            ++record.skipped; // a socket, a pipe, a device, or a mount
        }
    }
    return true;
}

// The saved desktop root, made root's 0700 when missing.
Fd openSavedRoot(const Paths &paths, bool make, std::string &error)
{
    std::string name;
    Fd parent = openParent(paths.savedRoot, name, error);
    if (!parent.valid())
        return Fd();
    if (make && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        error = systemError("cannot make " + paths.savedRoot);
        return Fd();
    }
    struct stat status;
    Fd root = openFolder(parent.get(), name, status);
    if (!root.valid()) {
        error = systemError(paths.savedRoot) + " (a link, or not a folder)";
        return Fd();
    }
    if (!trusted(status, false)) {
        error = paths.savedRoot + " is not root's alone";
        return Fd();
    }
    return root;
}

bool writeRecord(int root, const SavedDesktop &record, std::string &error)
{
    // Names hold no slash: it parts them.
    std::string leftOut;
    for (const std::string &name : record.leftOut)
        leftOut += (leftOut.empty() ? "" : "/") + name;
    const std::string name = record.account + ".saved";
    const std::string temporary = "." + name + ".new";
    const std::string text = "account=" + record.account + "\nsaved=" + std::to_string(record.savedAt)
                             + "\nfiles=" + std::to_string(record.files) + "\nfolders="
                             + std::to_string(record.folders) + "\nlinks=" + std::to_string(record.links)
                             + "\nbytes=" + std::to_string(record.bytes)
                             + "\nskipped=" + std::to_string(record.skipped) + "\nleft-out=" + leftOut + "\n";
    ::unlinkat(root, temporary.c_str(), 0);
    Fd file(::openat(root, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || ::write(file.get(), text.data(), text.size()) != ssize_t(text.size())
        || ::fsync(file.get()) != 0 || ::renameat(root, temporary.c_str(), root, name.c_str()) != 0) {
        error = systemError("cannot record the saved desktop");
        return false;
    }
    return true;
}

// Removes the folder `name` in `root` with everything in it.
bool removeFolder(int root, const std::string &name, std::string &error)
{
    struct stat status;
    if (::fstatat(root, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        error = systemError(name);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        Fd folder = openFolder(root, name, status);
        uint64_t removed = 0;
        if (!folder.valid()) {
            error = systemError(name);
            return false;
        }
        if (!emptyFolder(folder.get(), status.st_dev, 0, removed, error))
            return false;
    }
    if (::unlinkat(root, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        error = systemError(name);
        return false;
    }
    return true;
}

} // namespace

bool belongsToTheSession(const std::string &name)
{
    return name == ".Xauthority" || name == ".ICEauthority" || name == ".cache"
           || name.compare(0, 16, ".xsession-errors") == 0;
}

bool parseSize(const std::string &text, uint64_t &bytes)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    size_t at = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (value > (uint64_t(1) << 50))
            return false;
        value = value * 10 + uint64_t(text[at++] - '0');
    }
    if (at == 0)
        return false;
    int shift = 0;
    if (at + 1 == text.size()) {
        switch (text[at]) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: return false;
        }
    } else if (at != text.size()) {
        return false;
    }
    if (value > (uint64_t(1) << (60 - shift)))
        return false;
    bytes = value << shift;
    return bytes >= MinimumSize;
}

bool findAccount(const std::string &name, Account &account, std::string &error)
{
    errno = 0;
    const passwd *entry = ::getpwnam(name.c_str());
    if (!entry) {
        error = "no user " + name + (errno ? ": " + std::string(std::strerror(errno)) : std::string());
        return false;
    }
    if (entry->pw_uid < FirstCustomerUid) {
        error = "the user " + name + " is root or a system account, never renewed";
        return false;
    }
    std::vector<std::string> parts;
    if (!entry->pw_dir || !components(entry->pw_dir, parts) || parts.size() < 2) {
        error = "the home of " + name + " is not a plain absolute path below a folder";
        return false;
    }
    account = {entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
    return true;
}

bool saveDesktop(const Account &account, const Paths &paths, SavedDesktop &record, std::string &error)
{
    record = SavedDesktop();
    record.account = account.name;
    std::string last;
    Fd parent = openParent(account.home, last, error);
    if (!parent.valid())
        return false;
    struct stat status;
    Fd home = openHome(parent.get(), last, account, std::nullopt, status, error);
    if (!home.valid())
        return false;
    Fd root = openSavedRoot(paths, true, error);
    if (!root.valid())
        return false;
    // Built beside the saved desktop it replaces, which goes only once the copy
    // is whole.
    const std::string building = "." + account.name + ".new";
    const std::string earlier = "." + account.name + ".old";
    if (!removeFolder(root.get(), building, error) || !removeFolder(root.get(), earlier, error))
        return false;
    if (::mkdirat(root.get(), building.c_str(), 0700) != 0) {
        error = systemError("cannot make the saved desktop");
        return false;
    }
    struct stat made;
    Fd target = openFolder(root.get(), building, made);
    const Owner owner{0, 0, 0755};
    if (!target.valid() || !copyTree(home.get(), status.st_dev, target.get(), owner, 0, record, error, true)) {
        if (error.empty())
            error = systemError("cannot open the saved desktop");
        std::string ignored;
        removeFolder(root.get(), building, ignored);
        return false;
    }
    if (::fchmod(target.get(), 0755) != 0) {
        error = systemError("cannot hand over the saved desktop");
        return false;
    }
    const bool hadOne = ::renameat(root.get(), account.name.c_str(), root.get(), earlier.c_str()) == 0;
    if (!hadOne && errno != ENOENT) {
        error = systemError("cannot replace the saved desktop");
        return false;
    }
    if (::renameat(root.get(), building.c_str(), root.get(), account.name.c_str()) != 0) {
        error = systemError("cannot put the saved desktop in place");
        return false;
    }
    record.savedAt = int64_t(std::time(nullptr));
    if (!writeRecord(root.get(), record, error))
        return false;
    return !hadOne || removeFolder(root.get(), earlier, error);
}

bool readSavedDesktop(const std::string &account, const Paths &paths, SavedDesktop &record, std::string &error)
{
    record = SavedDesktop();
    Fd root = openSavedRoot(paths, false, error);
    if (!root.valid())
        return false;
    Fd file(::openat(root.get(), (account + ".saved").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        error = errno == ENOENT ? "no desktop saved for " + account : systemError("the saved desktop's record");
        return false;
    }
    std::string text;
    if (!readUpTo(file.get(), RecordLimit, text) || text.empty()) {
        error = "the saved desktop's record cannot be read";
        return false;
    }
    for (const std::string &line : splitText(text, "\n")) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        const uint64_t number = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "account")
            record.account = value;
        else if (name == "saved")
            record.savedAt = int64_t(number);
        else if (name == "files")
            record.files = number;
        else if (name == "folders")
            record.folders = number;
        else if (name == "links")
            record.links = number;
        else if (name == "bytes")
            record.bytes = number;
        else if (name == "skipped")
            record.skipped = number;
        else if (name == "left-out")
            record.leftOut = value.empty() ? std::vector<std::string>() : splitText(value, "/");
    }
    return true;
}

bool renewHome(const Account &account, const Paths &paths, uint64_t sizeBytes, std::string &error)
{
    Fd root = openSavedRoot(paths, false, error);
    if (!root.valid())
        return false;
    struct stat savedStatus;
    Fd source = openFolder(root.get(), account.name, savedStatus);
    if (!source.valid()) {
        error = systemError("the saved desktop of " + account.name) + " (a link, or not a folder)";
        return false;
    }
    if (!trusted(savedStatus, false)) {
        error = "the saved desktop of " + account.name + " is not root's alone";
        return false;
    }
    std::string last;
    Fd parent = openParent(account.home, last, error);
    if (!parent.valid())
        return false;
    struct stat parentStatus;
    if (::fstat(parent.get(), &parentStatus) != 0) {
        error = systemError(account.home);
        return false;
    }

    // What was mounted there before goes, with all the customer wrote.
    uint64_t unmounted = 0;
    if (!unmountBelow(account.home, unmounted, error))
        return false;
    struct stat status;
    Fd home = openHome(parent.get(), last, account, parentStatus.st_dev, status, error);
    if (!home.valid())
        return false;
    // Mounted on the folder just checked, not on whatever its path names.
    const std::string at = "/proc/self/fd/" + std::to_string(home.get());
    const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0700,uid=" + std::to_string(account.uid)
                                + ",gid=" + std::to_string(account.gid);
    if (::mount(MountSource, at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error = systemError("cannot mount a new home on " + account.home);
        return false;
    }
    // A new home that cannot be filled is taken away again: the account
    // then finds the home on disk, never a half-copied saved desktop.
    const auto withdraw = [&](const std::string &why) {
        error = why;
        if (::umount2(at.c_str(), MNT_DETACH) != 0)
            error += "; " + systemError("the new home could not be unmounted again");
        return false;
    };
    struct stat fresh;
    Fd target = openFolder(parent.get(), last, fresh);
    struct statfs kind;
    if (!target.valid() || ::fstatfs(target.get(), &kind) != 0 || kind.f_type != TMPFS_MAGIC
        || fresh.st_dev == parentStatus.st_dev)
        return withdraw("the new home on " + account.home + " is not where it was mounted");
    SavedDesktop copied;
    const Owner owner{account.uid, account.gid, 0777 | S_ISVTX};
    if (!copyTree(source.get(), savedStatus.st_dev, target.get(), owner, 0, copied, error))
        return withdraw("the saved desktop could not be copied into " + account.home + ": " + error);
    const timespec times[2] = {savedStatus.st_atim, savedStatus.st_mtim};
    if (::futimens(target.get(), times) != 0)
        return withdraw(systemError("cannot hand over " + account.home));
    return true;
}

} // namespace DesktopRenewal
