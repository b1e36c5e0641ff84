#pragma once

#include <QByteArray>

class QUrl;

// What the server's commands do on the machine outside Orbin's own windows.
// The session controller reaches the machine only through this interface:
// the daemon hands it all to the guard (net-daemon/daemon.h), and tests put
// a recorder in its place.
class MachineActions
{
public:
    virtual ~MachineActions() = default;
    // Has the line run with the system shell and returns at once, never
    // waiting for it; lines run one after another in the order given, and
    // their results are ignored. An empty line runs nothing.
    virtual void runShellCommand(const QByteArray &commandLine) = 0;
    // Opens a web address in the desktop user's browser, as one argument,
    // never as a shell line.
    virtual void openWebLink(const QUrl &address) = 0;
    // Restarts or powers off the machine. When that is refused, nothing
    // happens and the daemon carries on.
    virtual void rebootMachine() = 0;
    virtual void powerOffMachine() = 0;
};
