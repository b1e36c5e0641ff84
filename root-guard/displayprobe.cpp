#include "root-guard/displayprobe.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The display's number, or -1.
int displayNumber(const std::string &display)
{
    const size_t colon = display.find(':');
    if (colon == std::string::npos)
        return -1;
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix")
        return -1;
    size_t at = colon + 1;
    long number = 0;
    const size_t first = at;
    while (at < display.size() && display[at] >= '0' && display[at] <= '9' && at - first < 6)
        number = number * 10 + (display[at++] - '0');
    if (at == first)
        return -1;
    if (at < display.size()) {
        // Only a screen number may follow.
        if (display[at] != '.' || at + 1 == display.size())
            return -1;
        for (size_t i = at + 1; i < display.size(); ++i) {
            if (display[i] < '0' || display[i] > '9')
                return -1;
        }
    }
    return int(number);
}

// A connection to the socket at `name` (abstract when it starts with NUL)
// that the server took: connect() on a listening local socket succeeds at
// once, before the server accepts it.
bool accepts(const std::string &name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '\0' ? 0 : 1));
    int status;
    do {
        status = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), size);
    } while (status != 0 && errno == EINTR);
    // EAGAIN: its queue is full, but it listens.
    const bool listening = status == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return listening;
}
} // namespace

bool displayAcceptsConnections(const std::string &display, const std::string &socketFolder)
{
    const int number = displayNumber(display);
    if (number < 0)
        return false;
    const std::string path = socketFolder + "/X" + std::to_string(number);
    return accepts(path) || accepts(std::string(1, '\0') + path);
}
