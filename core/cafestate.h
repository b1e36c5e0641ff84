#pragma once

#include <QByteArray>
#include <QtGlobal>

// State of the lock window's module that the other parts of the client share.
// It lives for the whole run and is only touched on the user-interface thread.

// The server's TCP port, the UDP port Orbin listens on and the port of the
// discovery broadcast.
inline constexpr quint16 LinkPort = 57577;

// Status text while the link to the server is down.
inline const QByteArray OfflineText = QByteArrayLiteral("* Offline *");

extern QByteArray ProgramPath;     // argument 0 exactly as the process received it
extern QByteArray ServerHost;      // SERVER from orbin.ini; empty: found by broadcast
extern QByteArray ExitPassword;    // the attendant's password, set by the server
extern QByteArray OnLoginCommand;  // shell lines run on the server's ON... commands
extern QByteArray OnLogoutCommand;
extern QByteArray OnUndoCommand;
extern QByteArray OnPayCommand;
extern bool LoginEnabled;          // offer the Start button on PAY

// Puts every value back to its start-up state.
void ResetCafeState();
