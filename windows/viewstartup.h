#pragma once

#include <QByteArray>

#include <sys/types.h>

#include <functional>
#include <optional>

// What the daemon's views (the greeter, the session window) share as they
// start: their common options, the daemon's account, and the application
// with its texts and fonts.
struct ViewStartup
{
    QByteArray socketPath;
    QByteArray daemonUser = "orbin";
    uid_t daemonUid = 0;

    // Reads --socket, --daemon-user, --version and --help (`usage`, with the
    // default socket for its %s) from the command line, and any option that
    // `extra` takes (it answers whether it took it), then looks the daemon's
    // account up and makes the process undumpable: the views hold what the
    // server sends, which no other process of their user may read from
    // their memory. Returns the exit status when the program must end now,
    // nothing when it goes on.
    std::optional<int> parse(int argc, char *argv[], const char *program, const char *usage,
                             const std::function<bool(const char *option)> &extra = {});
};

// Names the application and installs Orbin's translations and font
// substitutes; call right after the QApplication is made.
void prepareViewApplication();

// Whether the view expects its display to go away now (the session window
// once the session ends: the display goes with it). While it does, the
// toolkit's and the X library's lines about the lost display are left out,
// and the view ends with status 1 as it would; any other loss of the display
// is still reported, in one line of the view's own.
void expectDisplayLoss(bool expected);
