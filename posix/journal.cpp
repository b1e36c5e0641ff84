#include "posix/journal.h"

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// What waits for the journal at most; a guard that cannot write its journal
// must not grow without bound either.
constexpr size_t BufferLimit = 64 * 1024;

// The journal's side of standard error: its stream socket (as a service),
// or a pipe or terminal (run by hand or by a test).
struct JournalStream
{
    std::string pending;
    unsigned long dropped = 0;

    // Writes as much as goes without waiting; false when some is left.
    bool send()
    {
        while (!pending.empty()) {
            // A socket is written without waiting; a pipe or terminal as it
            // is (a test reads it, a terminal does not stop).
            ssize_t done = ::send(STDERR_FILENO, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (done < 0 && errno == ENOTSOCK)
                done = ::write(STDERR_FILENO, pending.data(), pending.size());
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            if (done <= 0) {
                // Nowhere to write to: nothing to keep either.
                pending.clear();
                return true;
            }
            pending.erase(0, size_t(done));
        }
        return true;
    }
};

JournalStream &stream()
{
    static JournalStream journal;
    return journal;
}
} // namespace

void journal(const std::string &text)
{
    JournalStream &journal = stream();
    journal.send();
    std::string line;
    if (journal.dropped > 0) {
        line = "orbin-guard: " + std::to_string(journal.dropped)
               + " lines of this journal were dropped: it did not keep up\n";
    }
    line += "orbin-guard: " + text + '\n';
    if (journal.pending.size() + line.size() > BufferLimit) {
        ++journal.dropped;
        return;
    }
    journal.dropped = 0;
    journal.pending += line;
    journal.send();
}

void journalFlush()
{
    stream().send();
}
