#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// A descriptor closed with its owner.
class Fd
{
public:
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
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes it now, and says whether the close reported no error (a write's
    // last failure can come only here).
    bool close();

private:
    int m_fd;
};

// `what`, a colon and errno's text.
std::string systemError(const std::string &what);

// Reads `fd` to its end, keeping at most `limit` bytes in `content`; `cut`
// (when given) says whether there was more. False on a read error.
bool readUpTo(int fd, size_t limit, std::string &content, bool *cut = nullptr);

// The file at `path`, opened without following a link at its end, read as
// readUpTo reads. False when it cannot be opened or read.
bool readFileUpTo(const std::string &path, size_t limit, std::string &content, bool *cut = nullptr);
