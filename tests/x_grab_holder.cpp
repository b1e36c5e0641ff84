// Holds the X keyboard (or pointer) grab for a while, as another program could:
//     x_grab_holder SECONDS [keyboard|pointer]
// Prints "grabbed" once it holds the grab, or "refused" and exits with 1 when
// another client holds it already.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char *argv[])
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection))
        return 2;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    bool grabbed = false;
    if (argc > 2 && std::strcmp(argv[2], "pointer") == 0) {
        xcb_grab_pointer_reply_t *reply = xcb_grab_pointer_reply(
            connection,
            xcb_grab_pointer(connection, 0, screen->root, 0, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
    } else {
        xcb_grab_keyboard_reply_t *reply = xcb_grab_keyboard_reply(
            connection,
            xcb_grab_keyboard(connection, 0, screen->root, XCB_CURRENT_TIME,
                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
    }
    std::printf(grabbed ? "grabbed\n" : "refused\n");
    std::fflush(stdout);
    if (!grabbed)
        return 1;
    usleep(useconds_t(seconds * 1e6));
    xcb_disconnect(connection);
    return 0;
}
