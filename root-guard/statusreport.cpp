/*
 * Builds the guard's status text from its pid and start time, the daemon's state, the session
 * lines and a trimmed list of recent events. write stores that text through a temporary file and a
 * rename, at most once a second and only when it changed. print is the command's side: it reads
 * the file back and checks whether the pid on its first line still lives. userName formats an
 * account for those lines.
 */
#include "root-guard/statusreport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace {
// In seconds: one hour.
constexpr std::time_t EventLife = 3600;
constexpr size_t EventLimit = 200;

std::string clockText(std::time_t at, const char *format)
{
    // "?" is kept when the time cannot be converted.
    char text[64] = "?";
    if (std::tm local{}; ::localtime_r(&at, &local))
        std::strftime(text, sizeof text, format, &local);
    return text;
}
} // namespace

StatusReport::StatusReport(std::string file) : m_file(std::move(file)), m_startedAt(std::time(nullptr)) {}

void StatusReport::noteEvent(const std::string &text)
{
    const std::time_t at = std::time(nullptr);
    m_events.emplace_back(at, text);
    // Events are appended in time order, so trimming from the front drops the oldest: anything
    // beyond 200 or older than an hour.
    while (!m_events.empty() && (m_events.size() > EventLimit || m_events.front().first < at - EventLife))
        m_events.pop_front();
}

std::string StatusReport::render(const std::string &daemon, const std::vector<std::string> &sessions)
{
    // Aged events are trimmed here too, since no new event may come for an hour.
    while (!m_events.empty() && m_events.front().first < std::time(nullptr) - EventLife)
        m_events.pop_front();
    std::string text = "guard: process " + std::to_string(::getpid()) + ", running since "
                       + clockText(m_startedAt, "%Y-%m-%d %H:%M:%S") + "\n";
    if (!daemon.empty())
        text += "daemon: " + daemon + "\n";
    if (sessions.empty())
        text += "sessions: none\n";
    for (const std::string &line : sessions)
        text += line + "\n";
    text += "restarts and ends in the last hour: "
            + (m_events.empty() ? std::string("none") : std::to_string(m_events.size())) + "\n";
    for (const auto &[at, what] : m_events)
        text += "  " + clockText(at, "%H:%M:%S") + " " + what + "\n";
    return text;
}

bool StatusReport::write(const std::string &daemon, const std::vector<std::string> &sessions, int64_t nowMs,
                         std::string &error)
{
    // No file means success with nothing written. m_writtenAt is set before each attempt, so
    // failed attempts are throttled to one a second as well.
    if (m_file.empty() || (m_writtenAt >= 0 && nowMs - m_writtenAt < 1000))
        return true;
    const std::string text = render(daemon, sessions);
    // After a failure m_written is cleared, so the next attempt writes again even if the text is
    // the same.
    if (text == m_written)
        return true;
    m_writtenAt = nowMs;
    const std::string temporary = m_file + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        ::close(fd);
    // The rename replaces the file in one step, so a reader sees either the old report or the new
    // one, never half of one.
    if (!written || ::rename(temporary.c_str(), m_file.c_str()) != 0) {
        const bool first = !m_failed;
        // errno is read before unlink can change it. Only the first failure in a row returns false
        // with an error; later ones return true with an empty error until a success resets
        // m_failed.
        error = first ? "the status cannot be written to " + m_file + ": " + std::strerror(errno) : std::string();
        ::unlink(temporary.c_str());
        m_failed = true;
        m_written.clear();
        return !first;
    }
    m_failed = false;
    m_written = text;
    return true;
}

int StatusReport::print(const char *file)
{
    std::FILE *stream = std::fopen(file, "re");
    if (!stream) {
        std::printf("orbin-guard is not running (no %s: %s)\n", file, std::strerror(errno));
        return 3;
    }
    std::string text;
    char buffer[4096];
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, stream))
        text.append(buffer, got);
    std::fclose(stream);
    // The guard that wrote it must still be running: "guard: process N, ..."
    long pid = 0;
    // kill with signal 0 only probes the pid. Only ESRCH counts as gone; a refusal such as EPERM
    // means the process exists.
    if (std::sscanf(text.c_str(), "guard: process %ld,", &pid) != 1 || pid <= 0
        || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) {
        std::printf("orbin-guard is not running; its last status was:\n%s", text.c_str());
        return 3;
    }
    std::printf("%s", text.c_str());
    return 0;
}

std::string StatusReport::userName(uid_t uid)
{
    std::string name = std::to_string(uid);
    // A failed lookup, including one whose entry does not fit the 4096 bytes, leaves the bare
    // number; otherwise the result reads as "NAME (1000)".
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        name = std::string(found->pw_name) + " (" + name + ")";
    return name;
}
