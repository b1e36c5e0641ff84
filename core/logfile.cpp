#include "core/logfile.h"

#include "posix/descriptor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

QByteArray LogFileName;

namespace {
const QByteArray CrLf = QByteArrayLiteral("\r\n");

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Reads the `size` bytes at `offset`; a short read is a failure, as the log
// changed under us.
bool readAt(int fd, QByteArray &content, qsizetype offset, qsizetype size)
{
    content.resize(size);
    qsizetype done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, content.data() + done, size_t(size - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// Offset in `tail`, the old content from the cut on, at which it starts to be
// kept: just after its first CR LF, with the blank lines that follow it
// skipped; its start when it holds no CR LF; its end when nothing can stay. A
// CR just before the cut does not pair with an LF at its start: that line is
// cut anyway.
qsizetype keptStart(const QByteArray &tail)
{
    const qsizetype size = tail.size();
    if (size <= 1)
        return size;
    qsizetype at = tail.indexOf(CrLf);
    if (at < 0)
        return 0;
    at += 2;
    while (at + 1 < size && tail[at] == '\r' && tail[at + 1] == '\n')
        at += 2;
    return at;
}

QByteArray directoryOf(const QByteArray &fileName)
{
    const qsizetype slash = fileName.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return fileName.left(slash);
}

enum class Replace { Done, Failed, DirectoryNotWritable };

// Writes the new content to a temporary file beside the log and renames it over
// the log, so an interrupted rewrite leaves the old log whole. A log reached
// through a symbolic link is replaced where the link points, and the link stays.
Replace replaceThroughTemporary(const QByteArray &linkedName, const struct stat &old,
                                const char *kept, qsizetype keptSize, const QByteArray &entry)
{
    char resolved[PATH_MAX];
    if (!::realpath(linkedName.constData(), resolved))
        return Replace::Failed;
    const QByteArray fileName(resolved);
    QByteArray temporary = directoryOf(fileName) + "/.orbin-log-XXXXXX";
    Fd out(::mkstemp(temporary.data()));
    if (!out.valid())
        return (errno == EACCES || errno == EPERM || errno == EROFS) ? Replace::DirectoryNotWritable
                                                                     : Replace::Failed;
    // Keep the log's mode and, where allowed, its owner.
    ::fchmod(out.get(), old.st_mode & 07777);
    if (::fchown(out.get(), old.st_uid, old.st_gid) != 0) {
        // Only root may hand a file to another user; the log then stays ours.
    }
    // Allocating the blocks up front spares ext4 the writeback it otherwise
    // starts when a freshly written file replaces another by rename. Where the
    // file system cannot do it, the writes below allocate as usual.
    ::fallocate(out.get(), 0, 0, off_t(keptSize + entry.size()));
    const bool written = writeAll(out.get(), kept, keptSize)
                         && writeAll(out.get(), entry.constData(), entry.size());
    if (!out.close() || !written || ::rename(temporary.constData(), fileName.constData()) != 0) {
        ::unlink(temporary.constData());
        return Replace::Failed;
    }
    return Replace::Done;
}
} // namespace

QByteArray logFileNameFor(const QByteArray &programPath)
{
    const qsizetype slash = programPath.lastIndexOf('/');
    const qsizetype dot = programPath.lastIndexOf('.');
    if (dot > slash)
        return programPath.left(dot) + ".log";
    return programPath + ".log";
}

QByteArray sharedLogFileNameFor(const QByteArray &programPath)
{
    return programPath.left(programPath.lastIndexOf('/') + 1) + "orbin.log";
}

void startLogModule(const char *argument0)
{
    LogFileName = logFileNameFor(QByteArray(argument0 ? argument0 : ""));
}

void endLogModule()
{
    LogFileName.clear();
}

QByteArray logStamp(const std::tm &localTime)
{
    char buffer[256];
    QByteArray stamp;
    if (std::strftime(buffer, sizeof buffer, nl_langinfo(D_FMT), &localTime) > 0)
        stamp = buffer;
    if (localTime.tm_hour == 0 && localTime.tm_min == 0 && localTime.tm_sec == 0)
        return stamp;
    const char *timeFormat = nl_langinfo(T_FMT_AMPM);
    if (!timeFormat || !*timeFormat)
        timeFormat = nl_langinfo(T_FMT);
    stamp += ' ';
    if (std::strftime(buffer, sizeof buffer, timeFormat, &localTime) > 0)
        stamp += buffer;
    return stamp;
}

namespace {
bool writeEntry(const QByteArray &fileName, const QByteArray &text, int sizeLimit, bool spaced,
                bool stamped)
{
    if (fileName.isEmpty())
        return false;
    Fd file(::open(fileName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid())
        return false;
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        return false;
    const qsizetype oldSize = qsizetype(status.st_size);

    QByteArray entry;
    if (stamped) {
        const std::time_t now = std::time(nullptr);
        std::tm local;
        localtime_r(&now, &local);
        entry = logStamp(local) + (spaced ? CrLf : QByteArrayLiteral("  ")) + text;
    } else {
        entry = text;
    }
    if (!entry.endsWith(CrLf))
        entry += CrLf;
    if (spaced)
        entry += CrLf;

    // What the old lines may still fill beside the entry. Only the last `room`
    // bytes of the log can stay, so only they are read: a log that a customer
    // made gigabytes long costs no more to cut than one at the limit.
    const qsizetype room = qsizetype(sizeLimit) - entry.size();
    if (sizeLimit > 0 && oldSize > room) {
        QByteArray tail;
        if (room > 1 && !readAt(file.get(), tail, oldSize - room, room))
            return false;
        const qsizetype start = keptStart(tail);
        const char *kept = tail.constData() + start;
        const qsizetype keptSize = tail.size() - start;
        switch (replaceThroughTemporary(fileName, status, kept, keptSize, entry)) {
        case Replace::Done:
            return true;
        case Replace::Failed:
            return false;
        case Replace::DirectoryNotWritable:
            // The file alone is writable: rewrite it in place.
            if (::ftruncate(file.get(), 0) != 0 || !writeAll(file.get(), kept, keptSize))
                return false;
            break;
        }
    } else if (::lseek(file.get(), 0, SEEK_END) < 0) {
        return false;
    }
    return writeAll(file.get(), entry.constData(), entry.size()) && file.close();
}
} // namespace

// Logging is what a failure falls back on, so it must not become one: running
// out of memory, or anything else thrown, only makes the entry lost.
bool writeLogEntry(const QByteArray &fileName, const QByteArray &text, int sizeLimit,
                   bool spaced, bool stamped)
{
    try {
        return writeEntry(fileName, text, sizeLimit, spaced, stamped);
    } catch (...) {
        return false;
    }
}

bool logToFile(const QByteArray &fileName, const QByteArray &text, int sizeLimit)
{
    return writeLogEntry(fileName, text, sizeLimit, true, true);
}

bool logText(const QByteArray &text, int sizeLimit)
{
    return logToFile(LogFileName, text, sizeLimit);
}

bool logExceptionToFile(const QByteArray &fileName, const std::exception &error, int sizeLimit)
{
    try {
        return logToFile(fileName, QByteArray(error.what()), sizeLimit);
    } catch (...) {
        return false; // copying the message ran out of memory
    }
}

bool logException(const std::exception &error, int sizeLimit)
{
    return logExceptionToFile(LogFileName, error, sizeLimit);
}
