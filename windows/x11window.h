#pragma once

#include <QMargins>

class QWidget;

// Requests to the X11 window manager that Qt makes only when a window is
// mapped. They do nothing on other platforms.

// Asks the window manager to keep a mapped top-level window above ordinary
// windows (_NET_WM_STATE_ABOVE). Qt sets that state only before mapping, and
// a window manager that is still withdrawing the window from a quick hide
// drops it.
void requestStayOnTop(QWidget *window);

// The window manager's frame around a mapped top-level window
// (_NET_FRAME_EXTENTS), read from the X server now; Qt's own copy can lag
// behind. Falls back to Qt's on other platforms.
QMargins windowFrameExtents(QWidget *window);

// Maps a top-level window again that Qt shows but that is not on the screen
// any more: any X client may unmap another client's window, and Qt does not
// map it back by itself. Does nothing on other platforms.
void mapAgain(QWidget *window);

// Has the X server fill a top-level window with black wherever it is shown
// before the program has drawn it: from the moment it is mapped, nothing of
// what was on the screen shows through. Creates the native window if needed.
// Does nothing on other platforms.
void fillBlackUntilDrawn(QWidget *window);

// Sends the requests Qt has queued for the X server now. Qt does not send
// some of them (a raise) until it next handles an event, which may be long
// in coming when nothing happens. No reply is waited for.
void sendQueuedRequests();

// Asks the X server to report every window mapped, raised or moved among the
// top-level windows of every screen (substructure notifications on the root
// windows), keeping the events Qt itself selected there. Does nothing on
// other platforms.
void watchTopLevelWindows();

// The top-level window that an X event shows being mapped, restacked or
// moved among the root window's children, or 0 when the event is none of
// those. `event` is an xcb_generic_event_t.
unsigned int StackedWindowOf(const void *event);

// The major opcode of the X Input extension on the application's display, 0
// when it has none or the platform is not X11. Asks the X server once.
int XInputOpcode();

// Which of the client's grabs an X event shows ended: a focus change or a
// pointer crossing in Ungrab mode, as the X server reports to the grab window
// whatever ended the grab (the client letting go, the window unmapped), in
// the core protocol or in X Input 2 (`xinputOpcode`). `event` is an
// xcb_generic_event_t.
struct EndedGrabs
{
    bool keyboard = false;
    bool pointer = false;
};
EndedGrabs grabsEndedBy(const void *event, int xinputOpcode);
