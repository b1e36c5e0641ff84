// Starts a program and times it to its first full-screen window on the X
// display, then lets it idle and reads what it costs while it does.
//
//     orbin_map_watcher [--cover-tries N] SECONDS COMMAND [ARGUMENT...]
//
// Prints one line of key=value pairs on standard output:
//
//     viewable_ms   from just before the exec to the window being viewable
//     start_cpu_ms  CPU time (user + system) the program had used by then
//     idle_s        how long it then ran untouched (SECONDS, as measured)
//     cpu_percent   its CPU time over that idle period, in % of one core
//     rss_kib       resident memory at the end of it (VmRSS)
//     hwm_kib       the peak resident memory up to then (VmHWM)
//     pid, window   the process and the window that counted
//
// With --cover-tries N, after the idle period a small override-redirect
// window is mapped over the program's N times, at pseudo-random moments
// 100 to 700 ms apart, and each time the watcher times how long until the
// program's window is stacked above it again (read from the X server's
// stacking order whenever a top-level window is restacked or mapped), giving
// up after CoverLimitSeconds:
//
//     cover_median_ms, cover_worst_ms   over the tries that were covered
//     cover_missed                      tries not covered within the limit
//
// The window that counts: a child of the root window that is viewable, covers
// the whole root window, and carries the program's process id in
// _NET_WM_PID, or whose own child does (a reparenting window manager's frame
// around the program's window). It is looked for whenever a child of the root
// is mapped or reconfigured (SubstructureNotify on the root), so a window
// mapped small and stretched later counts once it covers the screen.
// The X server maps a window and exposes it in the same request, so the time
// the MapNotify is read is the time the window appeared; the figure does not
// wait for the program's first paint into it.
//
// Nothing here sleeps or polls to take the start time: the watcher blocks on
// the X connection and on the process (a pidfd) only.
//
// Exit status: 0 with the line printed; 1 when the program did not show such
// a window within 60 s, died, or could not be started; 2 on wrong usage.
#include "xscreen.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr double WindowTimeoutSeconds = 60;
constexpr int EndGraceMilliseconds = 5000;
constexpr double CoverLimitSeconds = 2.0;

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "orbin_map_watcher: %s\n", why.c_str());
    std::exit(1);
}

bool viewable(const XScreen &x, xcb_window_t window)
{
    auto reply = own(xcb_get_window_attributes_reply(
        x.connection, xcb_get_window_attributes(x.connection, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool coversRoot(const XScreen &x, xcb_window_t window)
{
    auto reply = own(xcb_get_geometry_reply(x.connection, xcb_get_geometry(x.connection, window),
                                            nullptr));
    return reply && reply->x <= 0 && reply->y <= 0 && reply->x + int(reply->width) >= x.width
           && reply->y + int(reply->height) >= x.height;
}

// The program's viewable window in or at this child of the root, or none.
xcb_window_t programWindow(const XScreen &x, xcb_window_t topLevel, pid_t pid)
{
    if (!viewable(x, topLevel) || !coversRoot(x, topLevel))
        return XCB_NONE;
    if (windowPid(x, topLevel) == pid)
        return topLevel;
    auto tree = own(
        xcb_query_tree_reply(x.connection, xcb_query_tree(x.connection, topLevel), nullptr));
    if (!tree)
        return XCB_NONE;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (windowPid(x, children[i]) == pid && viewable(x, children[i]))
            return children[i];
    }
    return XCB_NONE;
}

XScreen openDisplay()
{
    XScreen x;
    std::string why;
    if (!connectScreen(nullptr, x, why))
        fail(why);
    // The program to be started must not inherit the watcher's connection.
    ::fcntl(xcb_get_file_descriptor(x.connection), F_SETFD, FD_CLOEXEC);

    // Selected before the program starts, and known to be in force (the
    // checked request makes a round trip), so no map can be missed.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (auto *error = xcb_request_check(
            x.connection, xcb_change_window_attributes_checked(x.connection, x.root,
                                                               XCB_CW_EVENT_MASK, &mask))) {
        std::free(error);
        fail("cannot watch the root window");
    }
    return x;
}

// The time the child took just before its exec, and whether the exec worked:
// both come through a close-on-exec pipe, which an exec that works closes.
pid_t start(char **command, double &execTime)
{
    int line[2];
    if (::pipe2(line, O_CLOEXEC) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(line[0]);
        const double t = now();
        (void)!::write(line[1], &t, sizeof t);
        ::execvp(command[0], command);
        const int error = errno;
        (void)!::write(line[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(line[1]);
    if (::read(line[0], &execTime, sizeof execTime) != ssize_t(sizeof execTime))
        fail("the child did not report its start");
    int error = 0;
    if (::read(line[0], &error, sizeof error) == ssize_t(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        fail(std::string("cannot run ") + command[0] + ": " + std::strerror(error));
    }
    ::close(line[0]);
    return pid;
}

struct CpuAndMemory
{
    long long ticks = 0; // utime + stime
    long rssKib = 0;
    long hwmKib = 0;
};

CpuAndMemory readProcess(pid_t pid)
{
    CpuAndMemory result;
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream statFile(folder + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks and parentheses itself:
    // the fields are counted from the last closing one (field 3 follows it).
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        fail("cannot read " + folder + "/stat");
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    long long utime = -1, stime = -1;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::stoll(field);
        else if (number == 15)
            stime = std::stoll(field);
    }
    if (utime < 0 || stime < 0)
        fail("cannot read the CPU times in " + folder + "/stat");
    result.ticks = utime + stime;

    std::ifstream status(folder + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            result.rssKib = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            result.hwmKib = std::atol(line.c_str() + 6);
    }
    return result;
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Ends the program and waits for it, so that anything it holds (Orbin's
// single-instance lock) is free when the watcher returns.
void end(pid_t pid, int pidfd)
{
    ::kill(pid, SIGTERM);
    bool gone = false;
    if (pidfd >= 0) {
        pollfd process{pidfd, POLLIN, 0};
        gone = ::poll(&process, 1, EndGraceMilliseconds) > 0;
    }
    if (!gone)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool exited(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}
// Where a top-level window is in the root's stacking order (bottom first),
// -1 when it is not a child of the root.
int stackingIndex(const XScreen &x, xcb_window_t topLevel)
{
    auto tree = own(
        xcb_query_tree_reply(x.connection, xcb_query_tree(x.connection, x.root), nullptr));
    if (!tree)
        return -1;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (children[i] == topLevel)
            return i;
    }
    return -1;
}

// Maps a window over the program's top-level window and returns the seconds
// until the program's is above it again, or -1 after CoverLimitSeconds.
double coverAgain(const XScreen &x, xcb_window_t programTopLevel)
{
    const uint32_t watch = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x.connection, x.root, XCB_CW_EVENT_MASK, &watch);
    const xcb_window_t intruder = xcb_generate_id(x.connection);
    const uint32_t values[] = {1}; // override-redirect: a pop-up no window manager handles
    xcb_create_window(x.connection, XCB_COPY_FROM_PARENT, intruder, x.root,
                      int16_t(x.width / 2 - 100), int16_t(x.height / 2 - 100), 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x.connection, intruder);
    xcb_flush(x.connection);
    const double mapped = now();
    double covered = -1;
    while (covered < 0 && now() - mapped < CoverLimitSeconds) {
        bool restacked = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(x.connection)) {
            const int type = event->response_type & 0x7f;
            restacked = restacked || type == XCB_MAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY
                        || type == XCB_CIRCULATE_NOTIFY;
            std::free(event);
        }
        if (restacked) {
            const int program = stackingIndex(x, programTopLevel);
            const int other = stackingIndex(x, intruder);
            if (program >= 0 && other >= 0 && program > other)
                covered = now() - mapped;
            continue;
        }
        pollfd wait{xcb_get_file_descriptor(x.connection), POLLIN, 0};
        ::poll(&wait, 1, 50);
    }
    xcb_destroy_window(x.connection, intruder);
    const uint32_t none = 0;
    xcb_change_window_attributes(x.connection, x.root, XCB_CW_EVENT_MASK, &none);
    xcb_flush(x.connection);
    while (xcb_generic_event_t *event = xcb_poll_for_event(x.connection))
        std::free(event);
    return covered;
}
} // namespace

int main(int argc, char **argv)
{
    const char *self = argv[0];
    int coverTries = 0;
    if (argc >= 3 && std::strcmp(argv[1], "--cover-tries") == 0) {
        coverTries = std::atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    char *rest = nullptr;
    const double idleSeconds = argc >= 3 ? std::strtod(argv[1], &rest) : -1;
    if (argc < 3 || !rest || *rest || !(idleSeconds >= 0) || coverTries < 0) {
        std::fprintf(stderr, "usage: %s [--cover-tries N] SECONDS COMMAND [ARGUMENT...]\n", self);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    XScreen x = openDisplay();
    double execTime = 0;
    const pid_t pid = start(argv + 2, execTime);
    const int pidfd = openPidfd(pid);

    // Wait for the window: on the X connection, and on the process so that
    // its death ends the wait at once.
    xcb_window_t window = XCB_NONE;
    xcb_window_t topLevel = XCB_NONE; // the window, or the frame around it
    double shownTime = 0;
    const double deadline = execTime + WindowTimeoutSeconds;
    while (window == XCB_NONE) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x.connection)) {
            const double readTime = now();
            xcb_window_t candidate = XCB_NONE;
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY: {
                auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (map->event == x.root)
                    candidate = map->window;
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                auto *configure = reinterpret_cast<xcb_configure_notify_event_t *>(event);
                if (configure->event == x.root)
                    candidate = configure->window;
                break;
            }
            default:
                break;
            }
            std::free(event);
            if (candidate != XCB_NONE && window == XCB_NONE) {
                window = programWindow(x, candidate, pid);
                if (window != XCB_NONE) {
                    shownTime = readTime;
                    topLevel = candidate;
                }
            }
        }
        if (window != XCB_NONE)
            break;
        if (xcb_connection_has_error(x.connection)) {
            end(pid, pidfd);
            fail("lost the X connection");
        }
        const double left = deadline - now();
        if (left <= 0) {
            end(pid, pidfd);
            fail("no full-screen window of the program within "
                 + std::to_string(int(WindowTimeoutSeconds)) + " s");
        }
        pollfd waits[2] = {{xcb_get_file_descriptor(x.connection), POLLIN, 0}, {pidfd, POLLIN, 0}};
        ::poll(waits, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? int(std::ceil(left * 1000)) : 100);
        if (exited(pid))
            fail("the program ended before it showed a full-screen window");
    }

    // The program's own raising restacks windows all the time; the watcher
    // stops hearing of it, so that it costs the X server nothing meanwhile.
    const uint32_t none = 0;
    xcb_change_window_attributes(x.connection, x.root, XCB_CW_EVENT_MASK, &none);
    xcb_flush(x.connection);

    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const CpuAndMemory atStart = readProcess(pid);
    const double idleStart = now();
    if (pidfd >= 0) {
        pollfd process{pidfd, POLLIN, 0};
        if (::poll(&process, 1, int(std::llround(idleSeconds * 1000))) > 0) {
            ::waitpid(pid, nullptr, 0);
            fail("the program ended during the idle period");
        }
    } else {
        timespec idle{time_t(idleSeconds), long((idleSeconds - std::floor(idleSeconds)) * 1e9)};
        while (::nanosleep(&idle, &idle) != 0 && errno == EINTR) {
        }
        if (exited(pid))
            fail("the program ended during the idle period");
    }
    const CpuAndMemory atEnd = readProcess(pid);
    const double idleEnd = now();

    std::vector<double> covered;
    int missed = 0;
    unsigned int seed = 12345;
    for (int i = 0; i < coverTries; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int gapMs = 100 + int((seed >> 16) % 601);
        ::poll(nullptr, 0, gapMs);
        if (exited(pid))
            fail("the program ended while windows were mapped over it");
        const double seconds = coverAgain(x, topLevel);
        if (seconds < 0)
            ++missed;
        else
            covered.push_back(seconds * 1000);
    }
    end(pid, pidfd);

    const double idle = idleEnd - idleStart;
    const double cpuSeconds = double(atEnd.ticks - atStart.ticks) / double(ticksPerSecond);
    const double cpuPercent = idle > 0 ? 100.0 * cpuSeconds / idle : 0;
    std::printf("viewable_ms=%.1f start_cpu_ms=%.0f idle_s=%.3f cpu_percent=%.3f rss_kib=%ld "
                "hwm_kib=%ld pid=%d window=0x%x",
                (shownTime - execTime) * 1000,
                1000.0 * double(atStart.ticks) / double(ticksPerSecond), idle, cpuPercent,
                atEnd.rssKib, atEnd.hwmKib, int(pid), unsigned(window));
    if (coverTries > 0) {
        std::sort(covered.begin(), covered.end());
        const size_t n = covered.size();
        const double median = n == 0      ? -1
                              : n % 2 == 1 ? covered[n / 2]
                                           : (covered[n / 2 - 1] + covered[n / 2]) / 2;
        std::printf(" cover_median_ms=%.1f cover_worst_ms=%.1f cover_missed=%d", median,
                    n == 0 ? -1.0 : covered.back(), missed);
    }
    std::printf("\n");
    xcb_disconnect(x.connection);
    return 0;
}
