#include "root-guard/xauthority.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XAuthority {
namespace {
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

struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

std::string displayNumber(std::string_view display)
{
    const size_t colon = display.rfind(':');
    if (colon == std::string_view::npos)
        return {};
    std::string_view number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    return std::string(number);
}

std::string entriesFor(std::string_view file, std::string_view number)
{
    std::string out;
    Reader reader{file};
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
    const std::string number = displayNumber(display);
    if (number.empty()) {
        error = "no display number in \"" + display + "\"";
        return false;
    }
    // The path comes from the customer's session: no link is followed, a
    // FIFO does not block, and only a file of theirs is read.
    const Descriptor in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (in.fd < 0) {
        error = errorText("cannot open", source);
        return false;
    }
    struct stat status;
    if (::fstat(in.fd, &status) != 0) {
        error = errorText("cannot examine", source);
        return false;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != owner
        || size_t(status.st_size) > MaxFileSize) {
        error = source + " is not a regular file of user " + std::to_string(owner)
                + " of at most " + std::to_string(MaxFileSize) + " bytes";
        return false;
    }
    std::string content(MaxFileSize + 1, '\0');
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(in.fd, content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errorText("cannot read", source);
            return false;
        }
        if (got == 0)
            break;
        done += size_t(got);
    }
    if (done > MaxFileSize) {
        error = source + " grew beyond " + std::to_string(MaxFileSize) + " bytes";
        return false;
    }
    content.resize(done);
    const std::string entries = entriesFor(content, number);
    if (entries.empty()) {
        error = source + " holds no cookie for display " + display;
        return false;
    }

    std::string temporary = target + ".XXXXXX";
    const Descriptor out{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        error = errorText("cannot create", temporary);
        return false;
    }
    bool written = ::fchmod(out.fd, 0600) == 0 && ::fchown(out.fd, uid, gid) == 0;
    for (size_t at = 0; written && at < entries.size();) {
        const ssize_t put = ::write(out.fd, entries.data() + at, entries.size() - at);
        if (put < 0 && errno == EINTR)
            continue;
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
