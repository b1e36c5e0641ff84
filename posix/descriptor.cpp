/*
 * Implements Fd's closing and the bounded file readers. readUpTo reads through a 4096-byte buffer
 * until end of file, an error, or going past the limit. readFileUpTo opens the path and hands it
 * to readUpTo, holding the descriptor in an Fd that closes it on return.
 */
#include "posix/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool Fd::close()
{
    // release() empties the Fd before closing, so the destructor never closes the number a second
    // time, even when close fails.
    return ::close(release()) == 0;
}

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool readUpTo(int fd, size_t limit, std::string &content, bool *cut)
{
    content.clear();
    if (cut)
        *cut = false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        // `content` never grows past `limit`, so this cannot underflow. For example, with limit
        // 5000, a first read of 4096 bytes fits, and a second read of 2000 keeps 904 bytes and
        // sets `cut`.
        const size_t room = limit - content.size();
        content.append(buffer, std::min(size_t(got), room));
        // A read that exactly fills the limit keeps reading, and `cut` is set only when a later
        // read brings more bytes.
        if (size_t(got) > room) {
            if (cut)
                *cut = true;
            return true;
        }
    }
}

bool readFileUpTo(const std::string &path, size_t limit, std::string &content, bool *cut)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!file.valid()) {
        content.clear();
        return false;
    }
    return readUpTo(file.get(), limit, content, cut);
}
