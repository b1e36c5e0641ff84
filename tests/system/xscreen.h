#pragma once

// What the programs that watch an X display from outside share: replies
// freed with their owner, the screen a display name picks, and the process
// a window says it belongs to. Header only, so each builds with one compiler
// call (the booted PC's run builds the sampler without CMake).
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template<typename T>
Reply<T> own(T *reply)
{
    return Reply<T>(reply, &std::free);
}

struct XScreen
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;
    int width = 0;
    int height = 0;
    xcb_atom_t pidAtom = XCB_NONE; // _NET_WM_PID
};

inline xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    auto reply = own(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

// Connects to `display` (DISPLAY when null) and takes the screen it names.
// False, with `why` and no connection left, when the display does not
// answer, has no such screen or cannot name _NET_WM_PID.
inline bool connectScreen(const char *display, XScreen &screen, std::string &why)
{
    const auto giveUp = [&screen, &why](const std::string &reason) {
        xcb_disconnect(screen.connection);
        screen = XScreen();
        why = reason;
        return false;
    };
    int screenNumber = 0;
    screen.connection = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(screen.connection)) {
        const char *name = display ? display : std::getenv("DISPLAY");
        return giveUp(std::string("cannot open the X display ") + (name ? name : "(DISPLAY unset)"));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(screen.connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return giveUp("no such X screen");
    screen.root = screens.data->root;
    screen.width = screens.data->width_in_pixels;
    screen.height = screens.data->height_in_pixels;
    screen.pidAtom = internAtom(screen.connection, "_NET_WM_PID");
    if (screen.pidAtom == XCB_NONE)
        return giveUp("cannot look up _NET_WM_PID");
    return true;
}

// The process id a window carries in _NET_WM_PID, or -1.
inline long windowPid(const XScreen &screen, xcb_window_t window)
{
    auto reply = own(xcb_get_property_reply(
        screen.connection,
        xcb_get_property(screen.connection, 0, window, screen.pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return -1;
    return long(*static_cast<const uint32_t *>(xcb_get_property_value(reply.get())));
}
