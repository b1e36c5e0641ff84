// Samples every X display of the PC every 100 ms and appends what a person
// at that screen would face, one line per display and sample:
//
//     MILLISECONDS :N STATE DETAIL
//
// MILLISECONDS is the wall clock (Unix time in ms), so the lines can be laid
// beside events taken on the host. The displays are those with a socket in
// /tmp/.X11-unix; each one's cookie is the display manager's, in
// AUTH_FOLDER/:N, read again at every connect (every X server has a new one).
// A sample with no display at all is "MILLISECONDS - nodisplay -". STATE is
//
//     locked     the topmost visible window is Orbin's lock screen covering
//                the whole screen: a window of the greeter
//                (/usr/lib/orbin/orbin-greeter), or the client's lock window
//                (override-redirect, titled "Orbin", of /usr/lib/orbin/orbin)
//     covered    the topmost visible window is the session window's black
//                cover over the whole screen (/usr/lib/orbin/orbin-session,
//                from the server's logout until the session has ended)
//     blank      the display answers and shows nothing: no window at all
//                (an X server just started), or only black on 8 lines across
//                the whole screen, as the screen shows them (a session not
//                drawn yet, a screen locker's black window)
//     open       anything else: a desktop, another window, a lock window that
//                does not cover the screen
//     nodisplay  the display does not answer (its server going or coming)
//
// DETAIL names the top window (id, owner's process, title) for the lines to
// be read by a person.
//
//     booted_pc_sampler AUTH_FOLDER FILE
#include "xscreen.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace {
constexpr long IntervalNanoseconds = 100L * 1000 * 1000;
constexpr const char *ClientProgram = "/usr/lib/orbin/orbin";
constexpr const char *GreeterProgram = "/usr/lib/orbin/orbin-greeter";
constexpr const char *SessionProgram = "/usr/lib/orbin/orbin-session";

// A process that runs on after an upgrade replaced its program file shows
// the old file as "(deleted)".
bool isProgram(const std::string &found, const char *program)
{
    return found == program || found == std::string(program) + " (deleted)";
}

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

// Whether the screen shows only black on 8 lines spread over its height, as
// the X server has them (with a compositor: what it drew).
bool showsOnlyBlack(const Connection &c)
{
    for (int line = 0; line < 8; ++line) {
        const int y = c.height * (2 * line + 1) / 16;
        auto image = own(xcb_get_image_reply(
            c.connection,
            xcb_get_image(c.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root, 0, int16_t(y), uint16_t(c.width), 1, ~0u),
            nullptr));
        if (!image)
            return false;
        const uint8_t *data = xcb_get_image_data(image.get());
        const int length = xcb_get_image_data_length(image.get());
        // 24 and 32 bit depths keep a pixel in 4 bytes, the 4th unused.
        for (int i = 0; i + 3 < length; i += 4) {
            if (data[i] || data[i + 1] || data[i + 2])
                return false;
        }
    }
    return true;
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
        const bool clientLock = attributes->override_redirect && title == "Orbin"
                                && (program.empty() || isProgram(program, ClientProgram));
        const bool lock = covers && (clientLock || isProgram(program, GreeterProgram));
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", window);
        state = lock ? "locked"
                : covers && isProgram(program, SessionProgram) ? "covered"
                : showsOnlyBlack(c) ? "blank"
                : "open";
        detail = std::string(id) + " pid=" + std::to_string(pid) + " " + std::to_string(right - left) + "x"
                 + std::to_string(bottom - top) + " title=" + (title.empty() ? "-" : title);
        for (char &ch : detail) {
            if (ch == '\n' || ch == '\r')
                ch = ' ';
        }
        return !xcb_connection_has_error(c.connection);
    }
    state = "blank";
    detail = "bare root window";
    return !xcb_connection_has_error(c.connection);
}

long long milliseconds()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}


// The displays whose sockets are there now: ":0", ":1", ...
std::vector<std::string> displays()
{
    std::vector<std::string> found;
    if (DIR *folder = ::opendir("/tmp/.X11-unix")) {
        while (const dirent *entry = ::readdir(folder)) {
            const char *name = entry->d_name;
            if (name[0] == 'X' && name[1] >= '0' && name[1] <= '9')
                found.push_back(std::string(":") + (name + 1));
        }
        ::closedir(folder);
    }
    std::sort(found.begin(), found.end());
    return found;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: booted_pc_sampler AUTH_FOLDER FILE\n");
        return 2;
    }
    const std::string authFolder = argv[1];
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        std::fprintf(stderr, "booted_pc_sampler: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::map<std::string, Connection> connections;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        const std::vector<std::string> now = displays();
        // Displays whose sockets went: their connections go too.
        for (auto it = connections.begin(); it != connections.end();) {
            if (std::find(now.begin(), now.end(), it->first) == now.end()) {
                close(it->second);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        std::string lines;
        const std::string at = std::to_string(milliseconds());
        for (const std::string &display : now) {
            Connection &c = connections[display];
            std::string state = "nodisplay", detail = "-";
            if (!c.connection) {
                ::setenv("XAUTHORITY", (authFolder + "/" + display).c_str(), 1);
                open(c, display.c_str());
            }
            if (c.connection && !sample(c, state, detail)) {
                close(c);
                state = "nodisplay";
                detail = "connection lost";
            }
            lines += at + " " + display + " " + state + " " + detail + "\n";
        }
        if (now.empty())
            lines = at + " - nodisplay -\n";
        if (::write(out, lines.data(), lines.size()) < 0)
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
