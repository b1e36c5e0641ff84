/*
 * Keeps a root-owned copy of an account's home: one folder per account under the saved root, with
 * a NAME.saved record beside it that holds the copy's counts and the names left out. saveDesktop
 * opens the home and the saved root and clears leftovers of an earlier run. It then copies the
 * home into a hidden .NAME.new folder through copyTree, swaps it in by renames and writes the
 * record. readSavedDesktop reads that record back. Once the roots are open, each step works
 * relative to an opened folder descriptor, and a failure returns false with the reason in `error`.
 */
#include "account/desktopfiles.h"

#include "posix/safefiles.h"
#include "posix/splittext.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace DesktopRenewal {
using namespace SafeFiles;

namespace {
// A saved desktop's record is read up to this size (it names what was left
// out, one line each).
constexpr size_t RecordLimit = 64 * 1024;

bool writeRecord(int root, const SavedDesktop &record, std::string &error)
{
    // Names hold no slash: it parts them.
    std::string leftOut;
    // The left-out names are joined with a slash: {".cache", ".Xauthority"} gives
    // left-out=.cache/.Xauthority, which readSavedDesktop splits back apart.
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
    // The temporary left by an interrupted run is unlinked just above, because O_EXCL would
    // otherwise refuse to create it.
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
    // Links are not followed, so a link named `name` is unlinked itself rather than the folder it
    // points to. A name already gone counts as removed, so clearing leftovers that do not exist
    // succeeds.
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
    // A folder is emptied first, since AT_REMOVEDIR only removes an empty one; anything else is
    // unlinked plainly.
    if (::unlinkat(root, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        error = systemError(name);
        return false;
    }
    return true;
}
} // namespace

// Opens the folder that holds every saved desktop, creating it with mode 0700 when `make` is set.
// An existing folder (EEXIST) is accepted, but it must still pass trusted before its descriptor is
// returned.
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

// These names are left out at the top of the home only. The three names must match exactly, and
// .xsession-errors is matched on its 16 characters as a prefix, so .xsession-errors.old is left
// out too.
bool belongsToTheSession(const std::string &name)
{
    return name == ".Xauthority" || name == ".ICEauthority" || name == ".cache"
           || name.compare(0, 16, ".xsession-errors") == 0;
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
    // The saved root is opened, and made if missing, only after the home has opened, so a home
    // that fails leaves nothing behind.
    Fd root = openSavedRoot(paths, true, error);
    if (!root.valid())
        return false;
    // Built beside the saved desktop it replaces, which goes only once the copy
    // is whole.
    const std::string building = "." + account.name + ".new";
    const std::string earlier = "." + account.name + ".old";
    // Leftovers of an interrupted earlier save are cleared so that the mkdirat below cannot fail
    // on EEXIST and the renames find free names.
    if (!removeFolder(root.get(), building, error) || !removeFolder(root.get(), earlier, error))
        return false;
    if (::mkdirat(root.get(), building.c_str(), 0700) != 0) {
        error = systemError("cannot make the saved desktop");
        return false;
    }
    struct stat made;
    Fd target = openFolder(root.get(), building, made);
    // Copied entries become root's, with their modes masked by the 0755 given here: a 0600 file
    // stays 0600, a 0777 file becomes 0755, and set-id bits are dropped.
    const Owner owner{0, 0, 0755};
    if (!target.valid() || !copyTree(home.get(), status.st_dev, target.get(), owner, 0, record, error, true)) {
        if (error.empty())
            error = systemError("cannot open the saved desktop");
        std::string ignored;
        // The half-built copy is removed; this removal's own error is dropped so that the error
        // reported is the copy's.
        removeFolder(root.get(), building, ignored);
        return false;
    }
    // The building folder was made 0700, so nothing could see it half-filled; it is opened up to
    // 0755 only once the copy is whole.
    if (::fchmod(target.get(), 0755) != 0) {
        error = systemError("cannot hand over the saved desktop");
        return false;
    }
    // The earlier copy is moved aside rather than removed, so it is still on disk until the new
    // copy has taken its name. ENOENT just means this is the account's first save.
    const bool hadOne = ::renameat(root.get(), account.name.c_str(), root.get(), earlier.c_str()) == 0;
    if (!hadOne && errno != ENOENT) {
        error = systemError("cannot replace the saved desktop");
        return false;
    }
    if (::renameat(root.get(), building.c_str(), root.get(), account.name.c_str()) != 0) {
        error = systemError("cannot put the saved desktop in place");
        return false;
    }
    // The time is taken after the swap, so it marks when the copy became the saved desktop.
    record.savedAt = int64_t(std::time(nullptr));
    if (!writeRecord(root.get(), record, error))
        return false;
    // The earlier copy goes last, after the record describes the new one. If it cannot be removed,
    // the call returns false even though the new desktop is already in place.
    return !hadOne || removeFolder(root.get(), earlier, error);
}

// Parses the NAME.saved record and refuses a missing, unreadable or empty one; the saved root is
// opened without being made.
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
    // Each line is split at its first '=', so a value may itself hold '='. Lines without one and
    // unknown names are ignored, and numbers are read with strtoull, so a non-numeric value reads
    // as 0.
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

} // namespace DesktopRenewal
