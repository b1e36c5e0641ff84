/*
 * Talks to the X server through Qt's own xcb connection for the window-manager requests and event
 * decoding that Qt does not offer. Every entry point first gets that connection from
 * applicationConnection or x11Connection, which give null off X11 or for a widget without its own
 * X window, so each function then does nothing or falls back to Qt. Requests are flushed right
 * away rather than left for Qt's next event pass. The last two functions read raw xcb events that
 * the caller passes in.
 */
#include "windows/x11window.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstring>
#include <string_view>

namespace {
// Makes a blocking round trip. With only_if_exists at 0 the server creates the atom if needed; a
// failed reply gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}


// The application's connection to the X server; null on other platforms.
xcb_connection_t *applicationConnection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The connection, when `window` is a top-level window with an X window.
xcb_connection_t *x11Connection(const QWidget *window)
{
    // internalWinId is 0 until a native window exists, and unlike winId() it does not create one,
    // so an unshown widget yields null here.
    if (!window->isWindow() || !window->internalWinId())
        return nullptr;
    return applicationConnection();
}
} // namespace

QMargins windowFrameExtents(QWidget *window)
{
    xcb_connection_t *connection = x11Connection(window);
    if (!connection)
        return window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, xcb_window_t(window->internalWinId()),
                         internAtom(connection, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    QMargins extents;
    // Needs exactly four 32-bit cardinals (16 bytes); anything else, such as the property not set
    // yet, leaves empty margins.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
        const auto *value = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        // The property is ordered left, right, top, bottom, while QMargins takes left, top, right,
        // bottom. So extents 4, 4, 24, 4 become QMargins(4, 24, 4, 4).
        extents = QMargins(int(value[0]), int(value[2]), int(value[1]), int(value[3]));
    }
    std::free(reply);
    return extents;
}

void requestStayOnTop(QWidget *window)
{
    xcb_connection_t *connection = x11Connection(window);
    if (!connection)
        return;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;

    // In a _NET_WM_STATE message, action 1 adds the listed states, 0 removes and 2 toggles them.
    constexpr uint32_t Add = 1;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->internalWinId());
    event.type = internAtom(connection, "_NET_WM_STATE");
    event.data.data32[0] = Add;
    event.data.data32[1] = internAtom(connection, "_NET_WM_STATE_ABOVE");
    event.data.data32[2] = internAtom(connection, "_NET_WM_STATE_STAYS_ON_TOP");
    event.data.data32[3] = 1; // from a normal application
    // Window-manager messages go to the root window with substructure redirect and notify masks,
    // which the window manager selects there.
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
}

void mapAgain(QWidget *window)
{
    xcb_connection_t *connection = x11Connection(window);
    if (!connection)
        return;
    xcb_map_window(connection, xcb_window_t(window->internalWinId()));
    xcb_flush(connection);
}

void fillBlackUntilDrawn(QWidget *window)
{
    // Checked before winId() so other platforms are not made to create a native window.
    if (!applicationConnection())
        return;
    // Forces the native window into being so x11Connection below finds its id.
    window->winId();
    xcb_connection_t *connection = x11Connection(window);
    if (!connection)
        return;
    // With a background pixel set, the server paints exposed areas black itself before the client
    // draws anything.
    const uint32_t black = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->black_pixel;
    xcb_change_window_attributes(connection, xcb_window_t(window->internalWinId()),
                                 XCB_CW_BACK_PIXEL, &black);
}

void sendQueuedRequests()
{
    if (xcb_connection_t *connection = applicationConnection())
        xcb_flush(connection);
}

void watchTopLevelWindows()
{
    xcb_connection_t *connection = applicationConnection();
    if (!connection)
        return;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem;
         xcb_screen_next(&it)) {
        const xcb_window_t root = it.data->root;
        xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, root), nullptr);
        if (!attributes)
            continue;
        // your_event_mask is only this client's selection on the root, and XCB_CW_EVENT_MASK
        // replaces it whole. OR-ing keeps what Qt selected.
        const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        std::free(attributes);
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    }
    xcb_flush(connection);
}

unsigned int StackedWindowOf(const void *message)
{
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The high bit marks events sent with SendEvent and is cleared so those decode too.
    switch (event->response_type & 0x7f) {
    case XCB_MAP_NOTIFY: {
        const auto *map = reinterpret_cast<const xcb_map_notify_event_t *>(event);
        // On the root's substructure notifications the event window is the root and the window is
        // the child. When the two match, the event concerns the window itself and is skipped.
        return map->event != map->window ? map->window : 0;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto *configure = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
        return configure->event != configure->window ? configure->window : 0;
    }
    case XCB_CIRCULATE_NOTIFY: {
        const auto *circulate = reinterpret_cast<const xcb_circulate_notify_event_t *>(event);
        return circulate->event != circulate->window ? circulate->window : 0;
    }
    default:
        return 0;
    }
}

int XInputOpcode()
{
    xcb_connection_t *connection = applicationConnection();
    if (!connection)
        return 0;
    constexpr std::string_view Name = "XInputExtension";
    xcb_query_extension_reply_t *reply = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, Name.size(), Name.data()), nullptr);
    // Extension major opcodes are always 128 or above, so 0 cannot be mistaken for a real one.
    const int opcode = reply && reply->present ? reply->major_opcode : 0;
    std::free(reply);
    return opcode;
}

EndedGrabs grabsEndedBy(const void *message, int xinputOpcode)
{
    // Offsets into the events' wire layouts (the core protocol, XI2proto).
    constexpr int CoreFocusMode = 8;
    // Core EnterNotify and LeaveNotify keep their mode byte at offset 30, while FocusIn and
    // FocusOut keep it at offset 8.
    constexpr int CoreCrossingMode = 30;
    // XI2 events hold a 16-bit evtype at offset 8 and a mode byte at offset 18.
    constexpr int XiEventType = 8;
    constexpr int XiMode = 18;
    constexpr uint8_t XiEnter = 7, XiLeave = 8, XiFocusIn = 9, XiFocusOut = 10;
    constexpr uint8_t XiNotifyUngrab = 2;

    const auto *bytes = static_cast<const uint8_t *>(message);
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    EndedGrabs ended;
    switch (event->response_type & 0x7f) {
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
        ended.keyboard = bytes[CoreFocusMode] == XCB_NOTIFY_MODE_UNGRAB;
        break;
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY:
        ended.pointer = bytes[CoreCrossingMode] == XCB_NOTIFY_MODE_UNGRAB;
        break;
    case XCB_GE_GENERIC: {
        const auto *generic = static_cast<const xcb_ge_generic_event_t *>(message);
        // An opcode of 0 means the display has no X Input, so no generic event can be one of its
        // events.
        if (xinputOpcode == 0 || generic->extension != xinputOpcode)
            break;
        uint16_t type = 0;
        // memcpy reads the possibly unaligned 16-bit field in the client's byte order, as xcb
        // delivers it.
        std::memcpy(&type, bytes + XiEventType, sizeof type);
        const bool ungrab = bytes[XiMode] == XiNotifyUngrab;
        ended.keyboard = ungrab && (type == XiFocusIn || type == XiFocusOut);
        ended.pointer = ungrab && (type == XiEnter || type == XiLeave);
        break;
    }
    default:
        break;
    }
    return ended;
}
