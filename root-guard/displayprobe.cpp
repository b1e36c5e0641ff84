#include "root-guard/displayprobe.h"

#include "posix/displayname.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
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
    const int number = localDisplayNumber(display);
    if (number < 0)
        return false;
    const std::string path = socketFolder + "/X" + std::to_string(number);
    return accepts(path) || accepts(std::string(1, '\0') + path);
}
