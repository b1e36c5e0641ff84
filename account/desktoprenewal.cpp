/*
 * Checks a customer's account, reads the size cap of a tmpfs home, and gives the account a fresh
 * home from its saved desktop. renewHome works in a fixed order. It opens the saved desktop and
 * checks that it is root's, opens the home's parent, and detaches every mount on or below the
 * home. It then reopens the home, which must sit on the parent's device and belong to the account.
 * Only then is a tmpfs mounted on that opened folder, checked, filled by copyTree and given the
 * saved desktop's times; any failure after the mount takes the tmpfs away again.
 */
#include "account/desktoprenewal.h"

#include "account/accountcleanup.h"
#include "account/desktopfiles.h"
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
// The first uid of a customer's account on Debian.
constexpr uid_t FirstCustomerUid = 1000;

} // namespace

Fd openHome(int parent, const std::string &last, const Account &account, std::optional<dev_t> device,
            struct stat &status, std::string &error)
{
    // Each check refuses rather than repairs: a link or non-folder, a home whose device differs
    // from the given one (something is mounted on it), or a folder not owned by the account each
    // gives an invalid Fd with `error` set.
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

bool parseSize(const std::string &text, uint64_t &bytes)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    size_t at = 0;
    // Digits come first; the 2^50 guard before each step keeps value * 10 + 9 far below 2^64.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (value > (uint64_t(1) << 50))
            return false;
        value = value * 10 + uint64_t(text[at++] - '0');
    }
    if (at == 0)
        return false;
    int shift = 0;
    // At most one unit letter may follow, and only as the last character. Traced: "512M" stops
    // with at = 3, 'M' gives shift 20, and bytes = 512 << 20 = 536870912. "15M" is refused by the
    // 16 MiB minimum. "10 M" is refused because the blank is neither a digit nor the last
    // character.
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
    // Caps the result at 2^60 bytes, so the shift below cannot overflow.
    if (value > (uint64_t(1) << (60 - shift)))
        return false;
    bytes = value << shift;
    return bytes >= MinimumSize;
}

bool findAccount(const std::string &name, Account &account, std::string &error)
{
    // getpwnam leaves errno alone when the name simply does not exist, so clearing it first tells
    // a missing user from a failed lookup.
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
    // Detaching must come first: openHome below demands the parent's device, which fails while an
    // earlier tmpfs is still mounted on the home.
    if (!unmountBelow(account.home, unmounted, error))
        return false;
    struct stat status;
    Fd home = openHome(parent.get(), last, account, parentStatus.st_dev, status, error);
    if (!home.valid())
        return false;
    // Mounted on the folder just checked, not on whatever its path names.
    const std::string at = "/proc/self/fd/" + std::to_string(home.get());
    // The tmpfs root is made the account's own 0700 folder, capped at sizeBytes.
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
    // Reopened by name so the descriptor is the new mount's root; it must be a tmpfs on a device
    // other than the parent's, or the mount is not where the home is.
    Fd target = openFolder(parent.get(), last, fresh);
    struct statfs kind;
    if (!target.valid() || ::fstatfs(target.get(), &kind) != 0 || kind.f_type != TMPFS_MAGIC
        || fresh.st_dev == parentStatus.st_dev)
        return withdraw("the new home on " + account.home + " is not where it was mounted");
    SavedDesktop copied;
    // The mask keeps the permission bits and the sticky bit of the saved modes, dropping
    // set-user-ID and set-group-ID.
    const Owner owner{account.uid, account.gid, 0777 | S_ISVTX};
    if (!copyTree(source.get(), savedStatus.st_dev, target.get(), owner, 0, copied, error))
        return withdraw("the saved desktop could not be copied into " + account.home + ": " + error);
    const timespec times[2] = {savedStatus.st_atim, savedStatus.st_mtim};
    if (::futimens(target.get(), times) != 0)
        return withdraw(systemError("cannot hand over " + account.home));
    return true;
}

} // namespace DesktopRenewal
