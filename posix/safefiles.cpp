/*
 * Walks system paths from / by descriptor. components splits a path, openParent descends through
 * folders that trusted accepts, and openSystemFolder opens the last one. visitSystemFolder lists
 * such a folder and hands each name to a callback. emptyFolder and removeEntry call each other to
 * remove a tree depth-first, bounded by listLevel's depth check and kept on one device.
 */
#include "posix/safefiles.h"

#include "posix/splittext.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace SafeFiles {

bool components(const std::string &path, std::vector<std::string> &parts)
{
    parts.clear();
    // "/" alone passes with no parts, and "/a/" gives just "a", since a trailing separator starts
    // no piece.
    if (path.empty() || path[0] != '/')
        return false;
    parts = splitText(path.substr(1), "/");
    for (const std::string &part : parts) {
        // "a//b" yields an empty part and is refused, like "." and "..".
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return true;
}

bool trusted(const struct stat &status, bool sharedAllowed)
{
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0)
        return false;
    // A folder writable by group or others passes only with the sticky bit, and only when the
    // caller allows it; openParent never does.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return sharedAllowed && (status.st_mode & S_ISVTX);
}

Fd openParent(const std::string &path, std::string &last, std::string &error)
{
    std::vector<std::string> parts;
    if (!components(path, parts) || parts.empty()) {
        error = path + " is not a plain absolute path";
        return Fd();
    }
    Fd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        error = systemError("/");
        return Fd();
    }
    std::string walked;
    // Stops before the last part: for /a/b/c it opens /a, then /a/b, and leaves "c" in last.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        walked += '/' + parts[i];
        Fd next(::openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!next.valid() || ::fstat(next.get(), &status) != 0) {
            const int failure = errno;
            error = systemError(walked) + " (a link, or not a folder)";
            // The errno of the failing openat or fstat is saved before the error text is built, so
            // openSystemFolder can still read it.
            errno = failure; // a caller tells a missing folder from a bad one
            return Fd();
        }
        if (!trusted(status, false)) {
            error = walked + " is not a folder that only root may change";
            return Fd();
        }
        folder = std::move(next);
    }
    last = parts.back();
    return folder;
}

Fd openFolder(int parent, const std::string &name, struct stat &status)
{
    Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid() && ::fstat(folder.get(), &status) != 0)
        folder.reset();
    return folder;
}

Fd openSystemFolder(const std::string &path, struct stat &status, bool &missing, std::string &error)
{
    missing = false;
    std::string last;
    Fd parent = openParent(path, last, error);
    if (!parent.valid()) {
        // A folder above that does not exist cannot hold this one either:
        // no cron installed means no /var/spool/cron, and no crontab.
        missing = errno == ENOENT;
        return Fd();
    }
    Fd folder = openFolder(parent.get(), last, status);
    if (!folder.valid()) {
        missing = errno == ENOENT;
        error = systemError(path);
    }
    return folder;
}

bool listFolder(int folder, std::vector<std::string> &names, std::string &error, size_t limit)
{
    names.clear();
    // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh one is
    // opened and the caller's stays open.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        error = systemError("a folder cannot be read");
        return false;
    }
    DIR *listing = ::fdopendir(copy);
    if (!listing) {
        error = systemError("a folder cannot be read");
        ::close(copy);
        return false;
    }
    // readdir returns null both at the end and on failure; clearing errno first lets the check
    // after the loop tell them apart.
    errno = 0;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        // Checked after adding, so exactly limit names pass and limit + 1 fails.
        if (names.size() > limit) {
            ::closedir(listing);
            error = "a folder holds more than " + std::to_string(limit) + " entries";
            return false;
        }
    }
    const bool done = errno == 0;
    if (!done)
        error = systemError("a folder cannot be read");
    ::closedir(listing);
    return done;
}

bool listLevel(int folder, int depth, std::vector<std::string> &names, std::string &error)
{
    if (depth > DepthLimit) {
        error = "folders nested deeper than " + std::to_string(DepthLimit);
        return false;
    }
    return listFolder(folder, names, error);
}

bool visitSystemFolder(const std::string &path, bool (*fit)(const struct stat &), const char *unfit,
                       const std::function<bool(int folder, const struct stat &status, const std::string &name)> &visit,
                       std::string &error)
{
    struct stat status;
    bool missing = false;
    Fd folder = openSystemFolder(path, status, missing, error);
    // missing is set only on ENOENT, so only an absent folder yields true here.
    if (!folder.valid())
        return missing;
    if (!fit(status)) {
        error = path + unfit;
        return false;
    }
    std::vector<std::string> names;
    if (!listFolder(folder.get(), names, error))
        return false;
    bool done = true;
    for (const std::string &name : names)
        done = visit(folder.get(), status, name) && done;
    return done;
}

bool emptyFolder(int folder, dev_t device, int depth, uint64_t &removed, std::string &error)
{
    std::vector<std::string> names;
    if (!listLevel(folder, depth, names, error))
        return false;
    bool done = true;
    for (const std::string &name : names)
        done = removeEntry(folder, device, name, depth, removed, error) && done;
    return done;
}

bool removeEntry(int folder, dev_t device, const std::string &name, int depth, uint64_t &removed,
                 std::string &error)
{
    struct stat entry;
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || (error = systemError(name), false);
    if (S_ISDIR(entry.st_mode)) {
        if (entry.st_dev != device) {
            error = name + " is a mount: left as it is";
            return false;
        }
        struct stat inner;
        Fd child = openFolder(folder, name, inner);
        // Reopening and comparing device and inode catches a folder swapped for another, or for a
        // link, between fstatat and openat.
        if (!child.valid() || inner.st_dev != device || inner.st_ino != entry.st_ino) {
            error = "the folder " + name + " changed while it was removed";
            return false;
        }
        if (!emptyFolder(child.get(), device, depth + 1, removed, error))
            return false;
        // ENOENT means the folder went some other way, which still counts as removed.
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            error = systemError(name);
            return false;
        }
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
        return errno == ENOENT || (error = systemError(name), false);
    }
    // A folder counts after its contents: a folder holding one file and one empty subfolder adds 2
    // when emptied.
    ++removed;
    return true;
}

} // namespace SafeFiles
