/*
 * Copies one level of a folder into another by descriptor and recurses into subfolders, adding
 * files, folders, links, bytes and skipped entries to the SavedDesktop record. Regular files,
 * symbolic links and folders on the starting device are copied, handed to the given owner with
 * their modes masked and their times kept. Anything else, and anything that changes between
 * listing and opening, is counted as skipped instead of failing the copy. A failure to create or
 * write on the target side stops the whole copy with an error.
 */
#include "account/desktopfiles.h"

#include "posix/safefiles.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace DesktopRenewal {
using namespace SafeFiles;

namespace {
// The opened file must still be the regular file the caller stat'ed, with the same inode and
// device. Otherwise it counts as skipped and the copy goes on.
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
    // Created 0600 and exclusive. Owner, mode and times are set only after the contents are
    // written, with times last so the writes cannot change the modification time afterwards.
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
        // write may accept fewer bytes than asked, so the loop resumes at the first unwritten
        // byte, and it retries on EINTR.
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
} // namespace

bool copyTree(int from, dev_t device, int to, const Owner &owner, int depth, SavedDesktop &record,
              std::string &error, bool leaveSessionOut)
{
    std::vector<std::string> names;
    if (!listLevel(from, depth, names, error))
        return false;
    for (const std::string &name : names) {
        // Session names are left out only at the top level (depth 0), and they are recorded rather
        // than counted as skipped.
        if (leaveSessionOut && depth == 0 && belongsToTheSession(name)) {
            record.leftOut.push_back(name);
            continue;
        }
        struct stat status;
        // An entry that was listed but is gone by now is passed over without being counted.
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
            // One byte is kept back for the terminating NUL, which readlinkat does not write; an
            // unreadable link is counted as skipped.
            const ssize_t size = ::readlinkat(from, name.c_str(), target, sizeof target - 1);
            if (size < 0) {
                ++record.skipped;
                continue;
            }
            target[size] = '\0';
            // The link is recreated with the same target text and chowned with
            // AT_SYMLINK_NOFOLLOW, which changes the link itself rather than what it points to.
            if (::symlinkat(target, to, name.c_str()) != 0
                || ::fchownat(to, name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
                error = systemError("cannot make the link " + name);
                return false;
            }
            ++record.links;
        } else if (S_ISDIR(status.st_mode) && status.st_dev == device) {
            struct stat inner;
            Fd source = openFolder(from, name, inner);
            // As with files, a folder that was swapped for another between fstatat and the open is
            // skipped.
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
            // Contents come first: owner, mode and times are applied after the recursion, since
            // adding entries would change the folder's modification time. The 0700 mode lets the
            // copy write into the folder whatever its final mode.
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

} // namespace DesktopRenewal
