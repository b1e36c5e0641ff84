// Samples one X display every 100 ms and appends what a person at the screen
// would face, one line per sample:
//
//     MILLISECONDS STATE DETAIL
//
// MILLISECONDS is the wall clock (Unix time in ms), so the lines can be laid
// beside events taken on the host. STATE is
//
//     locked     the topmost visible window is Orbin's lock window (an
//                override-redirect window titled "Orbin", made by the
//                program /usr/lib/orbin/orbin, covering the whole screen)
//     open       the display answers and anything else is on top: the bare
//                desktop, another window, a lock window that does not cover
//                the screen
//     nodisplay  the display does not answer (no server, or it went away)
//
// DETAIL names the top window (id, owner's process, title) for the lines to
// be read by a person.
//
//     booted_pc_sampler :N FILE
//
// The display's cookie comes from XAUTHORITY, read again at every connect,
// as every session brings a new X server with a new cookie.
#include "xscreen.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
constexpr long IntervalNanoseconds = 100L * 1000 * 1000;
constexpr const char *ClientProgram = "/usr/lib/orbin/orbin";

struct Connection : XScreen
{
    xcb_atom_t name = XCB_NONE;
    xcb_atom_t utf8 = XCB_NONE;
};

bool open(Connection &c, const char *display)
{
    std::string unused;
    if (!connectScreen(display, c, unused))
        return false;
    c.name = internAtom(c.connection, "_NET_WM_NAME");
    c.utf8 = internAtom(c.connection, "UTF8_STRING");
    return !xcb_connection_has_error(c.connection);
}

void close(Connection &c)
{
    if (c.connection)
        xcb_disconnect(c.connection);
    c.connection = nullptr;
}

std::string textProperty(const Connection &c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    auto reply = own(xcb_get_property_reply(
        c.connection, xcb_get_property(c.connection, 0, window, property, type, 0, 64), nullptr));
    if (!reply || reply->format != 8)
        return {};
    return std::string(static_cast<const char *>(xcb_get_property_value(reply.get())),
                       size_t(xcb_get_property_value_length(reply.get())));
}

// The program of a process, or empty when it cannot be read.
std::string programOf(long pid)
{
    if (pid <= 0)
        return {};
    char path[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    if (length <= 0)
        return {};
    return std::string(path, size_t(length));
}

// What is on top of the display: the state and a detail, or false when the
// connection failed meanwhile.
bool sample(const Connection &c, std::string &state, std::string &detail)
{
    auto tree = own(xcb_query_tree_reply(c.connection, xcb_query_tree(c.connection, c.root), nullptr));
    if (!tree)
        return false;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    // Bottom to top: the last visible one is what the screen shows on top.
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        const xcb_window_t window = children[i];
        auto attributes = own(
            xcb_get_window_attributes_reply(c.connection, xcb_get_window_attributes(c.connection, window), nullptr));
        if (!attributes)
            continue; // gone meanwhile
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        auto geometry = own(xcb_get_geometry_reply(c.connection, xcb_get_geometry(c.connection, window), nullptr));
        if (!geometry)
            continue;
        const int left = geometry->x, top = geometry->y;
        const int right = left + int(geometry->width) + 2 * geometry->border_width;
        const int bottom = top + int(geometry->height) + 2 * geometry->border_width;
        if (right <= 0 || bottom <= 0 || left >= c.width || top >= c.height)
            continue; // off the screen
        std::string title = textProperty(c, window, c.name, c.utf8);
        if (title.empty())
            title = textProperty(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        const long pid = windowPid(c, window);
        const std::string program = programOf(pid);
        const bool covers = left <= 0 && top <= 0 && right >= c.width && bottom >= c.height;
        // A client that runs on after an upgrade replaced its program file
        // shows the old file as "(deleted)".
        const bool lockProgram = program.empty() || program == ClientProgram
                                 || program == std::string(ClientProgram) + " (deleted)";
        const bool lock = attributes->override_redirect && title == "Orbin" && covers && lockProgram;
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", window);
        state = lock ? "locked" : "open";
        detail = std::string(id) + " pid=" + std::to_string(pid) + " " + std::to_string(right - left) + "x"
                 + std::to_string(bottom - top) + " title=" + (title.empty() ? "-" : title);
        for (char &ch : detail) {
            if (ch == '\n' || ch == '\r')
                ch = ' ';
        }
        return !xcb_connection_has_error(c.connection);
    }
    state = "open";
    detail = "bare root window";
    return !xcb_connection_has_error(c.connection);
}

long long milliseconds()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3 || argv[1][0] != ':') {
        std::fprintf(stderr, "usage: booted_pc_sampler :N FILE\n");
        return 2;
    }
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        std::fprintf(stderr, "booted_pc_sampler: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    Connection c;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        std::string state = "nodisplay", detail = "-";
        if (!c.connection)
            open(c, argv[1]);
        if (c.connection && !sample(c, state, detail)) {
            close(c);
            state = "nodisplay";
            detail = "connection lost";
        }
        const std::string line = std::to_string(milliseconds()) + " " + state + " " + detail + "\n";
        if (::write(out, line.data(), line.size()) < 0)
            return 1;
        next.tv_nsec += IntervalNanoseconds;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}
