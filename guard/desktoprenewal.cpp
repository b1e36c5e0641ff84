/*
 * Renews customer homes. saveTemplate copies an account's home into a root-owned template folder.
 * renewHome mounts a fresh tmpfs on the home and copies the template into it. removeLeftovers
 * clears what the account left in temporary folders, job spools and lingering. Paths are reached
 * from / one component at a time through descriptors, without following links, and each tree walk
 * stays on one device and within a depth limit. endAccountProcesses kills an account's processes,
 * and parseSize reads the tmpfs size.
 */
#include "guard/desktoprenewal.h"

#include "guard/splittext.h"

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
// The source named in the mount table for the homes this mounts: only
// those are ever unmounted.
constexpr const char *MountSource = "orbin-desktop";
// Deeper trees are not followed (a customer can nest folders without end).
constexpr int DepthLimit = 64;
// 16 MiB, the smallest size parseSize accepts.
constexpr uint64_t MinimumSize = uint64_t(16) << 20;
// The first uid of a customer's account on Debian.
constexpr uid_t FirstCustomerUid = 1000;

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A descriptor closed with its owner.
class Fd
{
public:
    // Owns one descriptor. Moves transfer it, and reset closes the held one before taking another.
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : m_fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Hands the descriptor out without closing it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The components of an absolute path without "." or ".." or empty ones;
// false for anything else.
bool components(const std::string &path, std::vector<std::string> &parts)
{
    // Cleared first, so a false result never leaves an earlier path's parts.
    parts.clear();
    if (path.empty() || path[0] != '/')
        return false;
    // E.g. "/home/ann" gives "home" and "ann"; a "." or ".." anywhere refuses the path.
    parts = splitText(path.substr(1), "/");
    for (const std::string &part : parts) {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return true;
}

// Whether a folder that a customer cannot have made is fit to be walked
// through by root: root's, or shared but sticky (as /tmp is).
bool trusted(const struct stat &status, bool sharedAllowed)
{
    // Root's folder, writable by neither group nor others: mode 0755 passes, 1777 passes only with
    // sharedAllowed, and 0775 never passes.
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0)
        return false;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return sharedAllowed && (status.st_mode & S_ISVTX);
}

// Opens the folder holding the last component of `path`, walking from / one
// component at a time without following a link, through folders of root's
// that nobody else may write; `last` is that last component.
Fd openParent(const std::string &path, std::string &last, std::string &error)
{
    std::vector<std::string> parts;
    if (!components(path, parts) || parts.empty()) {
        error = path + " is not a plain absolute path";
        return Fd();
    }
    // O_PATH: the walk only needs descriptors to resolve the next name, not read access.
    Fd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        error = systemError("/");
        return Fd();
    }
    std::string walked;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        walked += '/' + parts[i];
        // O_NOFOLLOW refuses a link as this component, so no link on the way can redirect the
        // walk.
        Fd next(::openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!next.valid() || ::fstat(next.get(), &status) != 0) {
            error = systemError(walked) + " (a link, or not a folder)";
            return Fd();
        }
        // Checked on the opened descriptor, so the folder tested is the one used next, even if the
        // path changes meanwhile.
        if (!trusted(status, false)) {
            error = walked + " is not a folder that only root may change";
            return Fd();
        }
        folder = std::move(next);
    }
    // Only the folders above the last component are checked; the caller opens and checks the last
    // one itself.
    last = parts.back();
    return folder;
}

// The folder `name` in `parent`, opened for reading without following a
// link; false when it is none.
Fd openFolder(int parent, const std::string &name, struct stat &status)
{
    // A link or a non-folder fails to open; if fstat fails, the descriptor is closed so the caller
    // sees an invalid Fd.
    Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid() && ::fstat(folder.get(), &status) != 0)
        folder.reset();
    return folder;
}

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
    // A home with something mounted on it has a device other than its parent's; renewHome passes
    // the parent's device, so such a home is refused.
    if (device && status.st_dev != *device) {
        error = account.home + " has a mount on it that is not a renewed home";
        return Fd();
    }
    // Another user's folder in the home's place is not used.
    if (status.st_uid != account.uid) {
        error = account.home + " is not " + account.name + "'s";
        return Fd();
    }
    return home;
}

// The system's folder at `path`, reached through folders of root's alone
// without following a link; invalid when there is none (`missing`) or it
// cannot be opened (`error`).
Fd openSystemFolder(const std::string &path, struct stat &status, bool &missing, std::string &error)
{
    missing = false;
    std::string last;
    Fd parent = openParent(path, last, error);
    if (!parent.valid())
        return Fd();
    Fd folder = openFolder(parent.get(), last, status);
    if (!folder.valid()) {
        // Only a missing last component counts as missing; a missing folder above it is an error
        // from openParent.
        missing = errno == ENOENT;
        error = systemError(path);
    }
    return folder;
}

// The names in a folder (at most `limit`), "." and ".." left out.
bool listFolder(int folder, std::vector<std::string> &names, std::string &error, size_t limit = 1000000)
{
    names.clear();
    // Reopened through ".", because closedir closes its descriptor and the caller's must stay
    // open.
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
    errno = 0;
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        // Stops as soon as one name past the limit is gathered.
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

// The names in a folder `depth` folders down a walk; false past the depth
// limit.
bool listLevel(int folder, int depth, std::vector<std::string> &names, std::string &error)
{
    // Depths 0 to 64 are listed; depth 65 fails.
    if (depth > DepthLimit) {
        error = "folders nested deeper than " + std::to_string(DepthLimit);
        return false;
    }
    return listFolder(folder, names, error);
}

// Goes through the entries of the system's folder at `path`, once `fit`
// accepts the folder, `visit` deciding on each (false: it failed, and
// `error` says why). A missing folder holds nothing to go through. False
// when the folder is unfit or cannot be read, or `visit` failed on any
// entry; the others are still visited.
bool visitSystemFolder(const std::string &path, bool (*fit)(const struct stat &), const char *unfit,
                       const std::function<bool(int folder, const struct stat &status, const std::string &name)> &visit,
                       std::string &error)
{
    struct stat status;
    bool missing = false;
    Fd folder = openSystemFolder(path, status, missing, error);
    // A missing folder returns true with nothing visited; any other failure to open returns false
    // with error set.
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

// Empties a folder: everything in it goes, folders too, except mounts on
// it (another file system: left, and counted as a failure). Never follows a
// link: a link goes as a link.
bool emptyFolder(int folder, dev_t device, int depth, uint64_t &removed, std::string &error)
{
    std::vector<std::string> names;
    if (!listLevel(folder, depth, names, error))
        return false;
    bool done = true;
    for (const std::string &name : names) {
        struct stat status;
        // The entry is examined as itself, so a link is later unlinked, never its target. An entry
        // already gone is skipped without failure.
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                error = systemError(name);
                done = false;
            }
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            // A different device means a mount; descending would empty that other file system.
            if (status.st_dev != device) {
                error = name + " is a mount: left as it is";
                done = false;
                continue;
            }
            struct stat inner;
            Fd child = openFolder(folder, name, inner);
            // Compared by inode and device with the fstatat result, so a folder swapped for
            // another between the two calls is not entered.
            if (!child.valid() || inner.st_dev != device || inner.st_ino != status.st_ino) {
                error = "the folder " + name + " changed while it was removed";
                done = false;
                continue;
            }
            // Recursion continues after failures; if anything is left inside, the folder's own
            // removal fails below and is counted as a failure.
            done = emptyFolder(child.get(), device, depth + 1, removed, error) && done;
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                error = systemError(name);
                done = false;
                continue;
            }
        } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
            if (errno != ENOENT) {
                error = systemError(name);
                done = false;
            }
            continue;
        }
        // removed counts each file, link and folder taken out.
        ++removed;
    }
    return done;
}

// Who the copies belong to, and which mode bits they keep.
struct Owner
{
    uid_t uid;
    gid_t gid;
    // Masks the source's mode. 0755 (templates) drops group and other write and every set-id and
    // sticky bit; 0777 with S_ISVTX (homes) keeps the permission and sticky bits but no set-id
    // bits.
    mode_t keep; // of the source's mode
};

bool copyFile(int from, int to, const std::string &name, const struct stat &status, const Owner &owner,
              TemplateRecord &record, std::string &error)
{
    // Non-blocking: a pipe put in the regular file's place cannot hold the
    // copy up; it is found out by the check after the open.
    Fd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    // It must be a regular file with the inode and device seen by fstatat, so an entry swapped
    // between the two calls is caught. Such entries count as skipped, not failed.
    if (!source.valid() || ::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
        || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
        ++record.skipped;
        return true; // gone or replaced meanwhile: not kept
    }
    const mode_t mode = status.st_mode & owner.keep;
    // O_EXCL refuses an existing name in the freshly made target. The file starts as 0600 and gets
    // its owner and mode only after the copy, so nobody else can open it while it is written.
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
        // write may take fewer bytes than asked; the loop goes on from at until the whole chunk is
        // out.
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
    // Times are taken from the opened source, so the copy keeps its access and modification times.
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
bool copyTree(int from, dev_t device, int to, const Owner &owner, int depth, TemplateRecord &record,
              std::string &error)
{
    std::vector<std::string> names;
    if (!listLevel(from, depth, names, error))
        return false;
    for (const std::string &name : names) {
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
            // One byte is kept for the terminating zero; a link that cannot be read is skipped,
            // not copied.
            const ssize_t size = ::readlinkat(from, name.c_str(), target, sizeof target - 1);
            if (size < 0) {
                ++record.skipped;
                continue;
            }
            target[size] = '\0';
            // The link is recreated with the same target text, never resolved, and is itself
            // chowned through AT_SYMLINK_NOFOLLOW.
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
            // Made 0700 and owned by root, and handed to the owner only after its contents are
            // copied.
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
            // The folder's times are set after its contents, because creating entries changes its
            // modification time.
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

// The template root, made root's 0700 when missing.
Fd openTemplateRoot(const Paths &paths, bool make, std::string &error)
{
    std::string name;
    Fd parent = openParent(paths.templateRoot, name, error);
    if (!parent.valid())
        return Fd();
    // EEXIST is accepted; the found root is then checked like a new one.
    if (make && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        error = systemError("cannot make " + paths.templateRoot);
        return Fd();
    }
    struct stat status;
    Fd root = openFolder(parent.get(), name, status);
    if (!root.valid()) {
        error = systemError(paths.templateRoot) + " (a link, or not a folder)";
        return Fd();
    }
    // Found or made, the root must be root's and writable by no one else.
    if (!trusted(status, false)) {
        error = paths.templateRoot + " is not root's alone";
        return Fd();
    }
    return root;
}

bool writeRecord(int root, const TemplateRecord &record, std::string &error)
{
    // Written under a hidden temporary name, synced, then renamed over "<account>.saved", so a
    // reader sees either the old record or the new one whole.
    const std::string name = record.account + ".saved";
    const std::string temporary = "." + name + ".new";
    const std::string text = "account=" + record.account + "\nsaved=" + std::to_string(record.savedAt)
                             + "\nfiles=" + std::to_string(record.files) + "\nfolders="
                             + std::to_string(record.folders) + "\nlinks=" + std::to_string(record.links)
                             + "\nbytes=" + std::to_string(record.bytes)
                             + "\nskipped=" + std::to_string(record.skipped) + "\n";
    ::unlinkat(root, temporary.c_str(), 0);
    // A temporary left by an interrupted earlier write was unlinked just before, so O_EXCL does
    // not fail on it.
    Fd file(::openat(root, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || ::write(file.get(), text.data(), text.size()) != ssize_t(text.size())
        || ::fsync(file.get()) != 0 || ::renameat(root, temporary.c_str(), root, name.c_str()) != 0) {
        error = systemError("cannot record the template");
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
    // A folder is emptied on its own device before it is removed; if a mount inside makes
    // emptyFolder fail, the removal is not tried.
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

// The mount table's way of writing a path: space, tab, newline and
// backslash as octal escapes.
std::string mountTableText(const std::string &path)
{
    std::string text;
    for (const char c : path) {
        // E.g. "/home/a b" becomes "/home/a\040b", the form the point field has in mountinfo.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

// How many of this code's homes are mounted on `path`, per the mount table.
int ownMountsOn(const std::string &path)
{
    // -1 when the table cannot be read; renewHome then stops.
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return -1;
    const std::string point = mountTableText(path);
    int count = 0;
    char *line = nullptr;
    size_t size = 0;
    while (::getline(&line, &size, table) > 0) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [FIELDS...] - TYPE SOURCE SUPER
        const std::vector<std::string> fields = splitText(line, " \n");
        // The optional fields start at index 6 and end at the "-" separator, which TYPE and SOURCE
        // follow. With no optional fields the dash is at 6, the type at 7 and the source at 8.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        // Counted only when the point, the type tmpfs and the source MountSource all match, so
        // renewHome never unmounts other mounts on the home.
        if (fields.size() > dash + 2 && fields[4] == point && fields[dash + 1] == "tmpfs"
            && fields[dash + 2] == MountSource)
            ++count;
    }
    std::free(line);
    std::fclose(table);
    return count;
}
} // namespace

bool parseSize(const std::string &text, uint64_t &bytes)
{
    // At most 20 characters, which bounds the loop below.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    size_t at = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Checked before multiplying: a value above 2^50 is refused, so value * 10 + 9 cannot
        // overflow 64 bits.
        if (value > (uint64_t(1) << 50))
            return false;
        value = value * 10 + uint64_t(text[at++] - '0');
    }
    if (at == 0)
        return false;
    int shift = 0;
    // At most one suffix letter may follow: K, M or G, for shifts of 10, 20 or 30 bits. Anything
    // else, or more characters, is refused.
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
    // The shifted result stays at most 2^60. E.g. with G the limit is 2^30, so "1048576G" (2^50
    // bytes) passes and "2000000000G" fails.
    if (value > (uint64_t(1) << (60 - shift)))
        return false;
    bytes = value << shift;
    // "16M" gives 16 << 20, exactly the minimum, and passes; "8M" parses but fails.
    return bytes >= MinimumSize;
}

bool accountHasProcesses(uid_t uid)
{
    DIR *proc = ::opendir("/proc");
    // An unreadable /proc counts as busy, so endAccountProcesses keeps killing until its limit.
    if (!proc)
        return true;
    bool found = false;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are whole numbers are processes.
        if (pid <= 0 || *end)
            continue;
        std::FILE *status = std::fopen((std::string("/proc/") + entry->d_name + "/status").c_str(), "re");
        if (!status)
            continue;
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            // A zombie runs nothing and holds nothing; its parent reaps it.
            char state = 0;
            // The State line comes before the Uid line in the status file, so a zombie stops the
            // scan before it can be counted.
            if (std::sscanf(line, "State: %c", &state) == 1 && state == 'Z')
                break;
            unsigned long real = 0, effective = 0;
            if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
                // Either the real or the effective uid matching counts.
                found = real == uid || effective == uid;
                break;
            }
        }
        std::fclose(status);
        if (found)
            break;
    }
    ::closedir(proc);
    return found;
}

// Kills the account's processes until /proc shows none, or fails once limitMs have passed. With a
// limit of 0, it fails at once if any process runs.
bool endAccountProcesses(uid_t uid, int64_t limitMs, std::string &error)
{
    // For uid 0 the killer child below would stay root and kill(-1) would reach every process.
    if (uid == 0) {
        error = "root's processes are never ended here";
        return false;
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    auto elapsedMs = [&start] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // A monotonic clock, so wall-clock changes cannot stretch the limit. E.g. start 5.9 s, now
        // 6.1 s gives 1 * 1000 + (100000000 - 900000000) / 1000000 = 1000 - 800 = 200 ms.
        return int64_t(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    };
    // Repeated because a process of the uid can fork between the scan and the kill; each round
    // kills again and rescans.
    while (accountHasProcesses(uid)) {
        if (elapsedMs() >= limitMs) {
            error = "processes of uid " + std::to_string(uid) + " are still running "
                    + std::to_string(limitMs) + " ms after the first SIGKILL";
            return false;
        }
        // A forked child that becomes the uid does the killing, so kill(-1) reaches what that uid
        // may signal while the caller stays root.
        const pid_t child = ::fork();
        if (child < 0) {
            error = systemError("fork");
            return false;
        }
        if (child == 0) {
            // Only what is async-signal-safe: the caller may have threads.
            if (::setgroups(0, nullptr) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            ::kill(-1, SIGKILL);
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Success only when the child exits with 0, after dropping its groups and all three uids;
        // a child killed by a signal also ends the attempt.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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

bool findAccount(const std::string &name, Account &account, std::string &error)
{
    // errno is cleared so a null result with errno still 0 means no such user, and anything else
    // carries its reason.
    errno = 0;
    const passwd *entry = ::getpwnam(name.c_str());
    if (!entry) {
        error = "no user " + name + (errno ? ": " + std::string(std::strerror(errno)) : std::string());
        return false;
    }
    // Uids below 1000 are root or system accounts and never renewed.
    if (entry->pw_uid < FirstCustomerUid) {
        error = "the user " + name + " is root or a system account, never renewed";
        return false;
    }
    std::vector<std::string> parts;
    // At least two components, so the home has a parent below /: "/home/ann" passes, "/ann" does
    // not.
    if (!entry->pw_dir || !components(entry->pw_dir, parts) || parts.size() < 2) {
        error = "the home of " + name + " is not a plain absolute path below a folder";
        return false;
    }
    // Copied out of the passwd entry, which the next getpw call may overwrite.
    account = {entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
    return true;
}

// Builds the new template in ".<name>.new", moves any old one aside to ".<name>.old", renames the
// new one into place, writes its record, and only then removes the old one.
bool saveTemplate(const Account &account, const Paths &paths, TemplateRecord &record, std::string &error)
{
    record = TemplateRecord();
    record.account = account.name;
    std::string last;
    Fd parent = openParent(account.home, last, error);
    if (!parent.valid())
        return false;
    struct stat status;
    // No device is given, so the home is read whatever is mounted on it.
    Fd home = openHome(parent.get(), last, account, std::nullopt, status, error);
    if (!home.valid())
        return false;
    Fd root = openTemplateRoot(paths, true, error);
    if (!root.valid())
        return false;
    // Built beside the template it replaces, which goes only once the copy
    // is whole.
    const std::string building = "." + account.name + ".new";
    const std::string earlier = "." + account.name + ".old";
    // Leftovers of an interrupted save are cleared, so mkdirat and the rename to ".old" start from
    // nothing.
    if (!removeFolder(root.get(), building, error) || !removeFolder(root.get(), earlier, error))
        return false;
    if (::mkdirat(root.get(), building.c_str(), 0700) != 0) {
        error = systemError("cannot make the template");
        return false;
    }
    struct stat made;
    Fd target = openFolder(root.get(), building, made);
    // Template entries become root's (0:0) and lose group and other write, so no customer can
    // change them.
    const Owner owner{0, 0, 0755};
    // The copy stays on the home's device, so nothing mounted inside the home is saved.
    if (!target.valid() || !copyTree(home.get(), status.st_dev, target.get(), owner, 0, record, error)) {
        // A failed open leaves error empty, so it gets its text here.
        if (error.empty())
            error = systemError("cannot open the template");
        std::string ignored;
        // The partial copy is removed; if that fails, the next save clears ".new" first anyway.
        removeFolder(root.get(), building, ignored);
        return false;
    }
    // The top folder was made 0700 and is opened to 0755 only once it is whole.
    if (::fchmod(target.get(), 0755) != 0) {
        error = systemError("cannot hand over the template");
        return false;
    }
    // ENOENT means there was no earlier template, e.g. on the first save.
    const bool hadOne = ::renameat(root.get(), account.name.c_str(), root.get(), earlier.c_str()) == 0;
    if (!hadOne && errno != ENOENT) {
        error = systemError("cannot replace the template");
        return false;
    }
    if (::renameat(root.get(), building.c_str(), root.get(), account.name.c_str()) != 0) {
        error = systemError("cannot put the template in place");
        return false;
    }
    // Wall-clock seconds since the epoch.
    record.savedAt = int64_t(std::time(nullptr));
    if (!writeRecord(root.get(), record, error))
        return false;
    // ".old" goes only after the new record is written; with no earlier template there is nothing
    // to remove.
    return !hadOne || removeFolder(root.get(), earlier, error);
}

bool readTemplate(const std::string &account, const Paths &paths, TemplateRecord &record, std::string &error)
{
    record = TemplateRecord();
    // false: reading never creates the template root; a missing one is an error.
    Fd root = openTemplateRoot(paths, false, error);
    if (!root.valid())
        return false;
    Fd file(::openat(root.get(), (account + ".saved").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        error = errno == ENOENT ? "no template saved for " + account : systemError("the template's record");
        return false;
    }
    char text[1024];
    // A single read of at most 1023 bytes, terminated with a zero for splitText.
    const ssize_t got = ::read(file.get(), text, sizeof text - 1);
    if (got <= 0) {
        error = "the template's record cannot be read";
        return false;
    }
    text[got] = '\0';
    for (const std::string &line : splitText(text, "\n")) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // Each value is also read as a number, which is used only for the numeric keys; unknown
        // keys are ignored.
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
    }
    return true;
}

// First checks the template, removes earlier mounts, and checks the home as the account's with
// nothing on it. It then mounts a tmpfs and fills it. A failure after the mount unmounts it again.
bool renewHome(const Account &account, const Paths &paths, uint64_t sizeBytes, std::string &error)
{
    Fd root = openTemplateRoot(paths, false, error);
    if (!root.valid())
        return false;
    struct stat templateStatus;
    Fd source = openFolder(root.get(), account.name, templateStatus);
    if (!source.valid()) {
        error = systemError("the template of " + account.name) + " (a link, or not a folder)";
        return false;
    }
    // saveTemplate leaves the template root-owned at 0755, which passes this check.
    if (!trusted(templateStatus, false)) {
        error = "the template of " + account.name + " is not root's alone";
        return false;
    }
    std::string last;
    Fd parent = openParent(account.home, last, error);
    if (!parent.valid())
        return false;
    // An unmounted home shares its parent's device; openHome compares against it.
    struct stat parentStatus;
    if (::fstat(parent.get(), &parentStatus) != 0) {
        error = systemError(account.home);
        return false;
    }

    // What this mounted there before goes, with all the customer wrote.
    for (int round = 0; round < 16; ++round) {
        // Mounts may be stacked, and each detach removes the topmost. If some of this code's
        // mounts remain after 16 rounds, openHome below refuses the home as still mounted.
        const int mounted = ownMountsOn(account.home);
        if (mounted < 0) {
            error = systemError("the mount table cannot be read");
            return false;
        }
        if (mounted == 0)
            break;
        // MNT_DETACH succeeds even while processes still hold files there; UMOUNT_NOFOLLOW refuses
        // a link at the home's path.
        if (::umount2(account.home.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
            error = systemError("cannot unmount the home " + account.home);
            return false;
        }
    }
    struct stat status;
    // Passing the parent's device makes a home with any mount still on it fail here.
    Fd home = openHome(parent.get(), last, account, parentStatus.st_dev, status, error);
    if (!home.valid())
        return false;
    // Mounted on the folder just checked, not on whatever its path names.
    const std::string at = "/proc/self/fd/" + std::to_string(home.get());
    // E.g. "size=268435456,mode=0700,uid=1001,gid=1001": the tmpfs root belongs to the account and
    // only it may enter.
    const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0700,uid=" + std::to_string(account.uid)
                                + ",gid=" + std::to_string(account.gid);
    // With nosuid and nodev, files on the fresh home cannot gain privileges through set-id bits or
    // open devices.
    if (::mount(MountSource, at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error = systemError("cannot mount a fresh home on " + account.home);
        return false;
    }
    // A fresh home that cannot be filled is taken away again: the account
    // then finds the home on disk, never a half-copied template.
    const auto withdraw = [&](const std::string &why) {
        error = why;
        if (::umount2(at.c_str(), MNT_DETACH) != 0)
            error += "; " + systemError("the fresh home could not be unmounted again");
        return false;
    };
    struct stat fresh;
    // Reopened by name: the tmpfs now covers the home, so this descriptor is its root, unlike
    // home.
    Fd target = openFolder(parent.get(), last, fresh);
    struct statfs kind;
    // What was opened must be a tmpfs on a device other than the parent's; anything else means the
    // mount is not where it was expected.
    if (!target.valid() || ::fstatfs(target.get(), &kind) != 0 || kind.f_type != TMPFS_MAGIC
        || fresh.st_dev == parentStatus.st_dev)
        return withdraw("the fresh home on " + account.home + " is not where it was mounted");
    TemplateRecord copied;
    // The customer owns the copies, which keep permission and sticky bits but no set-id bits.
    const Owner owner{account.uid, account.gid, 0777 | S_ISVTX};
    if (!copyTree(source.get(), templateStatus.st_dev, target.get(), owner, 0, copied, error))
        return withdraw("the template could not be copied into " + account.home + ": " + error);
    // The tmpfs root's owner and mode come from the mount options; only its times are taken from
    // the template.
    const timespec times[2] = {templateStatus.st_atim, templateStatus.st_mtim};
    if (::futimens(target.get(), times) != 0)
        return withdraw(systemError("cannot hand over " + account.home));
    return true;
}

// report is built even when some step failed, and done is false then.
bool removeLeftovers(const Account &account, const Paths &paths, std::string &report, std::string &error)
{
    bool done = true;
    uint64_t removed = 0;
    const auto sharedButSticky = [](const struct stat &status) { return trusted(status, true); };
    for (const std::string &path : paths.temporaryFolders) {
        const auto removeTemporary = [&](int folder, const struct stat &status, const std::string &name) {
            struct stat entry;
            // Only the account's own entries are removed; an entry that cannot be examined is
            // skipped.
            if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_uid != account.uid)
                return true;
            if (S_ISDIR(entry.st_mode)) {
                // A mount owned by the account is left in place and counts as a failure.
                if (entry.st_dev != status.st_dev) {
                    error = path + '/' + name + " is a mount: left as it is";
                    return false;
                }
                struct stat inner;
                Fd child = openFolder(folder, name, inner);
                if (!child.valid() || inner.st_ino != entry.st_ino
                    || !emptyFolder(child.get(), status.st_dev, 0, removed, error)
                    || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
                    if (error.empty())
                        error = systemError(path + '/' + name);
                    return false;
                }
            } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
                error = systemError(path + '/' + name);
                return false;
            }
            ++removed;
            return true;
        };
        // Every temporary folder is visited even after an earlier one failed; done collects the
        // failures.
        done = visitSystemFolder(path, sharedButSticky, " is neither root's alone nor shared and sticky",
                                 removeTemporary, error)
               && done;
    }

    // The job spools: the crontab named after the account, and the at jobs
    // it owns; and logind's lingering, which would start the account's
    // service manager at boot, before any session. Folders that do not exist
    // (cron or at not installed, no one lingering) are fine.
    uint64_t jobs = 0;
    // Root's or a system account's (at's is daemon's), never writable by
    // anyone else unless sticky.
    const auto systemSpool = [](const struct stat &status) {
        // Owned by a uid below 1000 and not writable by others unless sticky; group write is not
        // checked.
        return status.st_uid < FirstCustomerUid && (!(status.st_mode & S_IWOTH) || (status.st_mode & S_ISVTX));
    };
    for (const std::string &path : {paths.crontabs, paths.atJobs, paths.lingering}) {
        const auto removeJob = [&](int spool, const struct stat &, const std::string &name) {
            struct stat entry;
            if (::fstatat(spool, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
                return true;
            // A crontab or a lingering entry matches by carrying the account's name, whoever owns
            // it; an at job matches by its owner alone.
            const bool named = (path == paths.crontabs || path == paths.lingering) && name == account.name;
            // Only regular files are removed; folders and links in a spool are left.
            if (!S_ISREG(entry.st_mode) || (!named && entry.st_uid != account.uid))
                return true;
            if (::unlinkat(spool, name.c_str(), 0) != 0) {
                error = systemError(path + '/' + name);
                return false;
            }
            ++jobs;
            return true;
        };
        done = visitSystemFolder(path, systemSpool, " is not a spool that the system alone may change", removeJob,
                                 error)
               && done;
    }
    // E.g. "3 temporary files and folders, 1 jobs and lingerings".
    report = std::to_string(removed) + " temporary files and folders, " + std::to_string(jobs)
             + " jobs and lingerings";
    return done;
}

} // namespace DesktopRenewal
