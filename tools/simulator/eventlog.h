#pragma once

#include <QByteArray>

// How much of a line the simulator cannot use the log shows.
inline constexpr qsizetype ShownGarbage = 200;

// Writes one event to standard output at once, after the local time
// "HH:MM:SS.mmm" and a blank. Events come from the links, the clock and the
// commands alike, so they go out in the order they happened.
void logEvent(const QByteArray &event);
