/*
 * Filters an X authority file down to one display's cookies and installs them for another user.
 * entriesFor walks the length-prefixed entries with Reader, which records a failure in a flag
 * instead of throwing, and re-encodes the matches with putNumber and putField. copyForDisplay
 * checks the source's type, owner and size, calls entriesFor, and publishes the result through a
 * private temporary file renamed over the target.
 */
#include "root-guard/xauthority.h"

#include "posix/descriptor.h"
#include "posix/displayname.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XAuthority {
namespace {
// Consumes the content front to back; once ok is false, every later read returns 0 or an empty
// view, so callers check ok once per entry.
struct Reader
{
    std::string_view rest;
    bool ok = true;

    unsigned short number()
    {
        if (rest.size() < 2) {
            ok = false;
            return 0;
        }
        const unsigned short value = (static_cast<unsigned char>(rest[0]) << 8) | static_cast<unsigned char>(rest[1]);
        rest.remove_prefix(2);
        return value;
    }
    std::string_view field()
    {
        const unsigned short size = number();
        // A short length field makes number() return 0 with ok false, so ok is checked before the
        // size.
        if (!ok || rest.size() < size) {
            ok = false;
            return {};
        }
        const std::string_view value = rest.substr(0, size);
        rest.remove_prefix(size);
        return value;
    }
};

void putNumber(std::string &out, size_t value)
{
    // Only the low 16 bits are written: a length of 300 becomes the bytes 0x01 0x2C.
    out += char((value >> 8) & 0xff);
    out += char(value & 0xff);
}

void putField(std::string &out, std::string_view value)
{
    putNumber(out, value.size());
    out += value;
}

std::string errorText(const char *what, const std::string &path)
{
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

} // namespace

std::string entriesFor(std::string_view file, std::string_view number)
{
    std::string out;
    Reader reader{file};
    // An entry cut short anywhere, even in its last field, empties the whole result rather than
    // giving a partial copy.
    while (!reader.rest.empty()) {
        reader.number(); // family: any host matches the copy
        reader.field();  // address
        const std::string_view entryNumber = reader.field();
        const std::string_view name = reader.field();
        const std::string_view data = reader.field();
        if (!reader.ok)
            return {};
        if (entryNumber != number)
            continue;
        putNumber(out, FamilyWild);
        putField(out, {});
        putField(out, entryNumber);
        putField(out, name);
        putField(out, data);
    }
    return out;
}

bool copyForDisplay(const std::string &source, uid_t owner, const std::string &display,
                    const std::string &target, uid_t uid, gid_t gid, std::string &error)
{
    const int number = localDisplayNumber(display);
    if (number < 0) {
        error = "\"" + display + "\" names no display of this machine";
        return false;
    }
    // The path comes from the customer's session: no link is followed, a
    // FIFO does not block, and only a file of theirs is read.
    const Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!in.valid()) {
        error = errorText("cannot open", source);
        return false;
    }
    struct stat status;
    if (::fstat(in.get(), &status) != 0) {
        error = errorText("cannot examine", source);
        return false;
    }
    // This fstat size check rejects a large file early; the cut flag below catches one that grows
    // between fstat and the read.
    if (!S_ISREG(status.st_mode) || status.st_uid != owner
        || size_t(status.st_size) > MaxFileSize) {
        error = source + " is not a regular file of user " + std::to_string(owner)
                + " of at most " + std::to_string(MaxFileSize) + " bytes";
        return false;
    }
    std::string content;
    bool cut = false;
    if (!readUpTo(in.get(), MaxFileSize, content, &cut)) {
        error = errorText("cannot read", source);
        return false;
    }
    if (cut) {
        error = source + " grew beyond " + std::to_string(MaxFileSize) + " bytes";
        return false;
    }
    // Numbers are compared as text, so 12 matches only the field "12", never "1" or "012".
    const std::string entries = entriesFor(content, std::to_string(number));
    if (entries.empty()) {
        error = source + " holds no cookie for display " + display;
        return false;
    }

    // mkostemp replaces the six X's and creates the file exclusively beside the target, so the
    // rename stays within one folder and readers see either the old target or the complete new
    // one.
    std::string temporary = target + ".XXXXXX";
    const Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) {
        error = errorText("cannot create", temporary);
        return false;
    }
    // Mode and owner are set before any cookie byte is written, so no other user can ever read the
    // content.
    bool written = ::fchmod(out.get(), 0600) == 0 && ::fchown(out.get(), uid, gid) == 0;
    for (size_t at = 0; written && at < entries.size();) {
        const ssize_t put = ::write(out.get(), entries.data() + at, entries.size() - at);
        if (put < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, which ends the loop instead of spinning.
        written = put > 0;
        at += written ? size_t(put) : 0;
    }
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errorText("cannot write", target);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace XAuthority
