/*
 * Finds the local graphical logins on seat0 through logind and reads, for each, the environment
 * its desktop processes run with, so a caller can tell whether the desktop has started.
 * LogindSessions keeps a logind monitor whose descriptor a caller can poll. After each change the
 * caller flushes it with changeSeen, lists sessions with current (all marked not ready), then
 * calls look on each to fill in environment and readiness. FixedDisplaySession stands for one
 * display of one account, and ending it kills every process of that account.
 */
#include "guard/desktopsessions.h"

#include "system/logind.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// An environment block of at most this size is read; larger ones are cut.
constexpr size_t EnvironmentLimit = 64 * 1024;

// Takes over a string that sd-login allocated, frees it and returns a copy; null gives an empty
// string.
std::string takeString(char *text)
{
    std::string value = text ? text : "";
    std::free(text);
    return value;
}

std::vector<std::string> processEnvironment(pid_t pid)
{
    std::vector<std::string> entries;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    // An unreadable or vanished process yields an empty list, which scores zero below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return entries;
    std::string block(EnvironmentLimit, '\0');
    size_t done = 0;
    while (done < block.size()) {
        const ssize_t got = ::read(fd, block.data() + done, block.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += size_t(got);
    }
    ::close(fd);
    // Keeps only the bytes actually read, so a short block leaves no trailing zeros to parse.
    block.resize(done);
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\0', start);
        if (end == std::string::npos)
            break; // a cut entry is not used
        // Two NULs in a row would give an empty entry; it is dropped.
        if (end > start)
            entries.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

bool has(const std::vector<std::string> &environment, const char *name)
{
    // Matching "NAME=" rather than NAME alone keeps, for example, DISPLAYX=1 from counting as
    // DISPLAY.
    const std::string prefix = std::string(name) + '=';
    for (const std::string &entry : environment) {
        if (entry.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// The environment of the session's own processes: the one of the user's
// processes in it that names a display (the desktop's), preferring one that
// also names an X authority file.
std::vector<std::string> sessionEnvironment(const std::string &id, uid_t uid)
{
    std::vector<std::string> best;
    int bestScore = 0;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return best;
    while (dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        // Only all-digit names are processes: "self" gives 0 and "12a" leaves *end nonzero, so
        // both are skipped.
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        struct stat status;
        const std::string folder = std::string("/proc/") + entry->d_name;
        // The owner of the /proc entry must be the session's user, which also skips root's helpers
        // in the same session.
        if (::stat(folder.c_str(), &status) != 0 || status.st_uid != uid)
            continue;
        char *session = nullptr;
        if (sd_pid_get_session(pid_t(pid), &session) < 0)
            continue;
        const bool ours = takeString(session) == id;
        if (!ours)
            continue;
        std::vector<std::string> environment = processEnvironment(pid_t(pid));
        // DISPLAY or WAYLAND_DISPLAY plus XAUTHORITY scores 3, a display alone 2, XAUTHORITY alone
        // 1. A zero score never replaces the empty result, and on ties the first process found is
        // kept.
        const int score = (has(environment, "DISPLAY") || has(environment, "WAYLAND_DISPLAY") ? 2 : 0)
                          + (has(environment, "XAUTHORITY") ? 1 : 0);
        if (score > bestScore) {
            bestScore = score;
            best = std::move(environment);
        }
    }
    ::closedir(proc);
    return best;
}
} // namespace

LogindSessions::LogindSessions()
{
    // The other members check m_monitor, so without a monitor there is just no descriptor to poll.
    sd_login_monitor_new("session", &m_monitor);
}

LogindSessions::~LogindSessions()
{
    if (m_monitor)
        sd_login_monitor_unref(m_monitor);
}

int LogindSessions::changeDescriptor()
{
    // -1 tells the caller there is nothing to wait on.
    return m_monitor ? sd_login_monitor_get_fd(m_monitor) : -1;
}

void LogindSessions::changeSeen()
{
    // Must follow each wake-up; otherwise the descriptor keeps reporting the same change.
    if (m_monitor)
        sd_login_monitor_flush(m_monitor);
}

std::vector<DesktopSession> LogindSessions::current()
{
    std::vector<DesktopSession> found;
    char **ids = nullptr;
    // A negative count skips the loop and the array freed below is null.
    const int count = sd_get_sessions(&ids);
    for (int i = 0; i < count; ++i) {
        const std::string id = ids[i];
        // Each id is freed before any filter can skip it, so none is leaked.
        std::free(ids[i]);
        char *text = nullptr;
        if (sd_session_get_seat(id.c_str(), &text) < 0 || takeString(text) != "seat0")
            continue;
        text = nullptr;
        if (sd_session_get_class(id.c_str(), &text) < 0 || takeString(text) != "user")
            continue;
        text = nullptr;
        if (sd_session_get_state(id.c_str(), &text) < 0 || takeString(text) == "closing")
            continue;
        if (sd_session_is_remote(id.c_str()) > 0)
            continue;
        text = nullptr;
        // When the type cannot be read it stays empty and the session is skipped like any
        // non-graphical one.
        sd_session_get_type(id.c_str(), &text);
        const std::string type = takeString(text);
        if (type != "x11" && type != "wayland")
            continue;
        DesktopSession session;
        session.id = id;
        session.wayland = type == "wayland";
        if (sd_session_get_uid(id.c_str(), &session.uid) < 0)
            continue;
        text = nullptr;
        if (sd_session_get_display(id.c_str(), &text) >= 0)
            session.display = takeString(text);
        // Readiness is only known after look reads the processes' environments.
        session.ready = false;
        found.push_back(std::move(session));
    }
    std::free(ids);
    return found;
}

void LogindSessions::look(DesktopSession &session)
{
    session.environment = sessionEnvironment(session.id, session.uid);
    // The desktop has not started yet when none of its processes names a
    // display; the client would find no X server to lock.
    session.ready = has(session.environment, "DISPLAY") || has(session.environment, "WAYLAND_DISPLAY");
}

bool LogindSessions::end(const DesktopSession &session, std::string &error)
{
    return Logind::terminateSession(session.id, error);
}

std::vector<DesktopSession> FixedDisplaySession::current()
{
    DesktopSession session;
    // The display name doubles as the session id.
    session.id = m_display;
    session.uid = m_uid;
    session.display = m_display;
    return {session};
}

bool FixedDisplaySession::end(const DesktopSession &, std::string &error)
{
    // The session argument is ignored: this account's one display is all there is.
    return KillEveryProcessOf(m_uid, m_gid, error);
}

bool KillEveryProcessOf(uid_t uid, gid_t gid, std::string &error)
{
    if (uid == 0) {
        error = "refusing to kill every process of root";
        return false;
    }
    // A child does the killing so that the caller keeps its own identity.
    const pid_t killer = ::fork();
    if (killer < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (killer == 0) {
        // As that user, kill(-1) reaches exactly that user's processes.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0
            || ::getuid() != uid)
            ::_exit(126);
        ::kill(-1, SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(killer, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 126 is the only failure reported; once the signal is sent, survivors are not
    // looked for here.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
        error = "could not become user " + std::to_string(uid);
        return false;
    }
    return true;
}
