#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

// What orbin-guard --status prints: the running guard's process and start,
// the daemon's state, each session with its user and window, and the
// restarts and ends of the last hour. The guard writes it to a file (a
// temporary one, then renamed) when it changes, at most once a second; the
// command reads it back.
class StatusReport
{
public:
    // Where the service keeps it.
    static constexpr const char *ServiceFile = "/run/orbin/status";

    // Nothing is written without a file.
    explicit StatusReport(std::string file = {});

    // A restart or end, kept for an hour (200 at most).
    void noteEvent(const std::string &text);

    // The report with these lines (a session each; `daemon` empty when the
    // guard has none), written when it differs from the last and a second
    // has passed since (`nowMs` on a monotonic clock). False, with `error`,
    // when it cannot be written; not again until it could be meanwhile.
    bool write(const std::string &daemon, const std::vector<std::string> &sessions, int64_t nowMs,
               std::string &error);

    // orbin-guard --status: prints the report of `file`; 0, or 3 when the
    // guard that wrote it no longer runs (its last report is printed too).
    static int print(const char *file);

    // "NAME (UID)", or the number alone.
    static std::string userName(uid_t uid);

private:
    std::string render(const std::string &daemon, const std::vector<std::string> &sessions);

    std::string m_file;
    std::time_t m_startedAt;
    std::deque<std::pair<std::time_t, std::string>> m_events;
    std::string m_written; // as last written
    int64_t m_writtenAt = -1;
    bool m_failed = false;
};
