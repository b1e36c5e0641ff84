#pragma once

#include <string>

// Whether the X server of a local display (":N", ":N.S", "unix:N") accepts
// connections: a connection to its socket in `socketFolder`, or to the
// abstract socket of the same name, made without waiting and closed at once.
// False for a display name that is not one of these.
bool displayAcceptsConnections(const std::string &display, const std::string &socketFolder = "/tmp/.X11-unix");
