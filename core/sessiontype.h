#pragma once

#include <QByteArray>

// Whether the desktop session is a Wayland one, from the values of
// XDG_SESSION_TYPE and WAYLAND_DISPLAY (empty when unset). There an X client
// can neither grab the keyboard and the pointer for the whole desktop nor keep
// its window above the others, so the lock cannot hold.
bool isWaylandSession(const QByteArray &sessionType, const QByteArray &waylandDisplay);
