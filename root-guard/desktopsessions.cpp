#include "root-guard/desktopsessions.h"

#include "posix/clock.h"
#include "posix/journal.h"
#include "posix/processes.h"
#include "root-guard/displayprobe.h"
#include "root-guard/logindcalls.h"

#include <systemd/sd-login.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// An environment block of at most this size is read; larger ones are cut.
constexpr size_t EnvironmentLimit = 64 * 1024;
// A look at a session's processes that takes longer is said in the journal.
constexpr int64_t SlowRead = 5000; // ms

std::string takeString(char *text)
{
    std::string value = text ? text : "";
    std::free(text);
    return value;
}

bool has(const std::vector<std::string> &environment, const char *name)
{
    return Processes::valueOf(environment, name).has_value();
}

bool namesDisplay(const std::vector<std::string> &environment)
{
    return has(environment, "DISPLAY") || has(environment, "WAYLAND_DISPLAY");
}

// The environment of the session's own processes: the one of the user's
// processes in it that names a display (the desktop's), preferring one that
// also names an X authority file.
std::vector<std::string> sessionEnvironment(const std::string &id, uid_t uid, std::string &error)
{
    std::vector<std::string> best;
    int bestScore = 0;
    const bool listed = Processes::forEach("/proc", [&](pid_t pid) {
        struct stat status;
        const std::string folder = "/proc/" + std::to_string(pid);
        if (::stat(folder.c_str(), &status) != 0 || status.st_uid != uid)
            return true;
        char *session = nullptr;
        if (sd_pid_get_session(pid, &session) < 0 || takeString(session) != id)
            return true;
        std::vector<std::string> environment = Processes::environment(pid, EnvironmentLimit);
        const int score = (namesDisplay(environment) ? 2 : 0) + (has(environment, "XAUTHORITY") ? 1 : 0);
        if (score > bestScore) {
            bestScore = score;
            best = std::move(environment);
        }
        return true;
    });
    if (!listed)
        error = std::string("/proc cannot be read: ") + std::strerror(errno);
    return best;
}
} // namespace

std::string DesktopSession::xDisplay() const
{
    return display.empty() ? Processes::valueOf(environment, "DISPLAY").value_or("") : display;
}

// What the threads that read the sessions' processes leave for the guard.
struct LogindSessions::EnvironmentReads
{
    struct Read
    {
        bool running = false;
        bool done = false;
        bool slowSaid = false;
        int64_t started = 0; // monotonicMs()
        std::vector<std::string> environment;
        std::string error;
    };
    std::mutex mutex;
    std::map<std::string, Read> reads; // by session id
};

LogindSessions::LogindSessions(LogindCalls &logind) : m_logind(logind), m_reads(std::make_shared<EnvironmentReads>())
{
    if (const int status = sd_login_monitor_new("session", &m_monitor); status < 0) {
        m_monitor = nullptr;
        journal(std::string("logind's sessions cannot be watched (sd_login_monitor_new: ") + std::strerror(-status)
                + "); they are listed again every second only");
    }
}

LogindSessions::~LogindSessions()
{
    if (m_monitor)
        sd_login_monitor_unref(m_monitor);
}

int LogindSessions::changeDescriptor()
{
    if (!m_monitor)
        return -1;
    const int fd = sd_login_monitor_get_fd(m_monitor);
    if (fd < 0)
        journal(std::string("sd_login_monitor_get_fd: ") + std::strerror(-fd));
    return fd < 0 ? -1 : fd;
}

void LogindSessions::changeSeen()
{
    if (!m_monitor)
        return;
    if (const int status = sd_login_monitor_flush(m_monitor); status < 0)
        journal(std::string("sd_login_monitor_flush: ") + std::strerror(-status));
}

std::optional<std::vector<DesktopSession>> LogindSessions::current()
{
    char **ids = nullptr;
    const int count = sd_get_sessions(&ids);
    if (count < 0) {
        if (!m_listingFailed)
            journal(std::string("logind's sessions cannot be listed: ") + std::strerror(-count));
        m_listingFailed = true;
        return std::nullopt;
    }
    m_listingFailed = false;
    std::vector<DesktopSession> found;
    for (int i = 0; i < count; ++i) {
        DesktopSession session;
        session.id = ids[i];
        std::free(ids[i]);
        session.desktop = false;
        char *text = nullptr;
        // A session whose state cannot be read is taken as open: a session
        // already supervised stays so.
        int status = sd_session_get_state(session.id.c_str(), &text);
        if (status == -ENXIO)
            continue; // gone meanwhile
        session.closing = status >= 0 && takeString(text) == "closing";
        text = nullptr;
        if (sd_session_get_seat(session.id.c_str(), &text) < 0 || takeString(text) != "seat0") {
            found.push_back(std::move(session));
            continue;
        }
        text = nullptr;
        const bool user = sd_session_get_class(session.id.c_str(), &text) >= 0 && takeString(text) == "user";
        text = nullptr;
        status = sd_session_get_type(session.id.c_str(), &text);
        const std::string type = status >= 0 ? takeString(text) : std::string();
        text = nullptr;
        if (user && (type == "x11" || type == "wayland") && sd_session_is_remote(session.id.c_str()) <= 0
            && sd_session_get_uid(session.id.c_str(), &session.uid) >= 0) {
            session.desktop = true;
            session.wayland = type == "wayland";
            if (sd_session_get_display(session.id.c_str(), &text) >= 0)
                session.display = takeString(text);
            session.ready = false;
        }
        found.push_back(std::move(session));
    }
    std::free(ids);

    // Reads of sessions gone are forgotten (a running one finishes unseen).
    std::lock_guard lock(m_reads->mutex);
    for (auto it = m_reads->reads.begin(); it != m_reads->reads.end();) {
        const bool listed = std::any_of(found.begin(), found.end(),
                                        [&](const DesktopSession &session) { return session.id == it->first; });
        it = listed || it->second.running ? std::next(it) : m_reads->reads.erase(it);
    }
    return found;
}

void LogindSessions::inspect(DesktopSession &session)
{
    if (!namesDisplay(session.environment)) {
        std::lock_guard lock(m_reads->mutex);
        EnvironmentReads::Read &read = m_reads->reads[session.id];
        if (read.done) {
            if (!read.error.empty())
                journal("session " + session.id + ": its processes cannot be looked at: " + read.error);
            session.environment = std::move(read.environment);
            read = EnvironmentReads::Read();
        }
        if (!namesDisplay(session.environment) && !read.running) {
            // Reading a process's environment waits while another holds
            // that process's memory map: never in the guard's loop.
            read.running = true;
            read.started = monotonicMs();
            try {
                std::thread([reads = m_reads, id = session.id, uid = session.uid] {
                    std::string error;
                    std::vector<std::string> environment = sessionEnvironment(id, uid, error);
                    std::lock_guard lock(reads->mutex);
                    EnvironmentReads::Read &read = reads->reads[id];
                    read.environment = std::move(environment);
                    read.error = std::move(error);
                    read.running = false;
                    read.done = true;
                }).detach();
            } catch (const std::system_error &failure) {
                // Tried again on the next inspection; the session is taken as
                // ready by the deadline at the latest.
                read.running = false;
                journal("session " + session.id + ": no thread to look at its processes: " + failure.what());
            }
        } else if (read.running && !read.slowSaid && monotonicMs() - read.started > SlowRead) {
            read.slowSaid = true;
            journal("session " + session.id + ": reading its processes' environment has taken more than 5 s");
        }
    }
    // The desktop has not started yet when none of its processes names a
    // display, and its X server not when that display takes no connection:
    // the session window would find no X server to show on.
    const std::string display = session.xDisplay();
    if (!namesDisplay(session.environment))
        session.ready = false;
    else if (!display.empty())
        session.ready = displayAcceptsConnections(display);
    else
        session.ready = session.wayland; // a Wayland display alone
}

void LogindSessions::end(const DesktopSession &session, Done done)
{
    m_logind.terminateSession(session.id, [done = std::move(done)](const LogindCalls::Answer &answer) {
        // Already gone is ended too.
        done(answer.accepted || answer.errorName == Logind::NoSuchSessionError, answer.error);
    });
}

void LogindSessions::endUser(uid_t uid, Done done)
{
    m_logind.terminateUser(uid, [done = std::move(done)](const LogindCalls::Answer &answer) {
        done(answer.accepted || answer.errorName == Logind::NoSuchUserError, answer.error);
    });
}
