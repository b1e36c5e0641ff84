#pragma once

#include <QByteArray>
#include <QtGlobal>

// Argument 0 exactly as the process received it: orbin.ini and the log are
// found beside it.
extern QByteArray ProgramPath;

// The client's state that its parts share, set by orbin.ini and by the
// server. One object, owned by the application (see Workstation) and handed
// to the constructors that read or change it; only touched on the
// user-interface thread.
struct CafeState
{
    QByteArray serverHost;      // SERVER from orbin.ini; empty: found by broadcast
    QByteArray exitPassword;    // the attendant's password, set by the server
    QByteArray onLoginCommand;  // shell lines run on the server's ON... commands
    QByteArray onLogoutCommand;
    QByteArray onUndoCommand;
    QByteArray onPayCommand;
    bool loginEnabled = true;   // offer the Start button on PAY
    // OFFLINELOCK from orbin.ini: an open session whose server has been
    // unreachable this long is locked as at a LOGOUT; 0: never.
    int offlineLockMilliseconds = 0;
};
