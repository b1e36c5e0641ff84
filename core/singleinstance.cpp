/*
 * Builds a lock file name from the X display and holds an exclusive flock on that file for the
 * object's lifetime. Callers pass the result of lockFileName to acquire, and the destructor
 * closing the descriptor gives the lock up.
 */
#include "core/singleinstance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QByteArray SingleInstance::lockFileName(const QByteArray &display, const QByteArray &runtimeFolder)
{
    QByteArray name = display.isEmpty() ? QByteArrayLiteral("none") : display;
    // Slashes and colons become underscores so the display stays one file name, e.g. ":0.0" gives
    // "orbin-display_0.0.lock".
    for (char &c : name) {
        if (c == '/' || c == ':')
            c = '_';
    }
    if (!runtimeFolder.isEmpty())
        return runtimeFolder + "/orbin-display" + name + ".lock";
    // The user id keeps different users' /tmp lock files apart.
    return "/tmp/orbin-" + QByteArray::number(::getuid()) + "-display" + name + ".lock";
}

SingleInstance::~SingleInstance()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SingleInstance::acquire(const QByteArray &fileName, QByteArray &error)
{
    // Close-on-exec, so a shell command started by Orbin never keeps the lock.
    const int fd = ::open(fileName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = fileName + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? QByteArrayLiteral("already running in this desktop session")
                                     : fileName + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The descriptor stays open, because closing it would release the lock.
    m_fd = fd;
    return true;
}
