#pragma once

#include <QByteArray>
#include <QObject>

#include <optional>

// The server's commands. The link reports each one it receives; the lock
// window decides what it does.
namespace Server {
Q_NAMESPACE

enum class Command {
    Login,    // open the session: unlock
    Logout,   // end it: lock
    Pay,      // offer the Start button
    OnLogin,  // run the configured shell lines
    OnLogout,
    OnUndo,
    OnPay,
    Time,     // the session window's values
    Price,
    Limit,
    Message,  // a message window
    Password, // the attendant's password
    Reboot,   // the machine
    Shutdown,
    Kill,     // end the program
};
Q_ENUM_NS(Command)

} // namespace Server

// The command that a word from the server names. Words are compared exactly,
// case included; an unknown word (XHKEY among them: the line's own key
// change, which the protocol handles) names none.
std::optional<Server::Command> dispatchCommand(const QByteArray &word);
