#pragma once

#include <QByteArray>

#include <optional>

// The line between the daemon, which holds the link to the café server and
// decides, and its views: the greeter, which shows the lock screen while no
// session is open, and the session window in the customer's session.
//
// The daemon listens on a SOCK_SEQPACKET socket with a path; every packet is
// one message, a word alone or a word, one space and an argument that runs to
// the packet's end (any bytes: a message's text keeps its line ends). The
// daemon reads who is at the other end (SO_PEERCRED) and takes from each peer
// only the events of its role; a view checks in turn that the daemon is the
// account it expects.
//
// Daemon to view, the state to show; a view that connects is sent all of it
// first, then every change:
//
//     LOCKED | UNLOCKED          no session open | a session open
//     HOST <name> | OFFLINE      the status line: linked to the server, or not
//     CANNOTLOCK                 the notice that this desktop cannot be locked
//     START 0|1                  the Start button offered
//     READY                      "Initialization ..." gone for good
//     BACKGROUND <file>          the lock screen's picture
//     PASSWORD open|close|reject the attendant's password panel
//     PAUSE <seconds>|end        no password taken for that long
//     TIME|PRICE|LIMIT <text>    the session's values, as the server sent them
//     SERVER online|offline      the session window's sign of a lost server
//     ROWS <t><p><l>             time, price and limit rows shown: 0 or 1 each
//     LOGOUTBUTTON 0|1           the Logout button enabled
//     WEBLINK <text>             the web link's caption (empty: none)
//     MESSAGE <text>             a message from the server, in a window
//     MESSAGEMORE <text>         ... added to the newest message window
//     MESSAGESCLOSED             every message window closed
//     CAFENAME <text>            the café's name on the lock screen (empty: none)
//     LOOK classic|modern|modern-light   how the windows look
//     LOGO <file>                the modern lock screen's logo
//     REFUSED <reason>           this peer is not taken; the daemon closes it
//
// Daemon to guard, the root service that carries out what must run as the
// customer or as root; it is sent the lock state (LOCKED, UNLOCKED) and
// these, and nothing the views show:
//
//     RUN <command line>         a session event's command line, as the customer
//     BROWSE <address>           the web link, in the customer's browser
//     REBOOT | POWEROFF          the server's order for the machine
//     RELEASED                   the server's KILL or the attendant's password:
//                                the daemon decides nothing more until it is
//                                started again; the customer's session stays
//
// View to daemon, what the customer or the attendant did:
//
//     START                      the greeter's Start clicked
//     PASSWORDKEY                Ctrl+Alt+F4 at the greeter
//     PASSWORD <text>            the password typed in the panel
//     LOGOUT                     Logout clicked and confirmed
//     OPEN <text>                the web link clicked
//
// "LOCKED", "START 1", "MESSAGE Desk\r\nWelcome!" are messages; "START",
// "START 2" and "LOGOUT now" from a view are not, and a peer that sends what
// is not a message of its direction is refused.
namespace ViewProtocol {

// Where the daemon listens on a café PC.
inline constexpr const char *DefaultSocketPath = "/run/orbin-daemon/views";

// No packet is longer: the server's lines are 16384 bytes at most, and so
// is every text the daemon passes on.
inline constexpr int MaxPacketSize = 20 * 1024;
inline constexpr int MaxArgumentSize = MaxPacketSize - 16;

enum class Update {
    Locked, Unlocked, Host, Offline, CannotLock, Start, Ready, Background, Password, Pause,
    Time, Price, Limit, Server, Rows, LogoutButton, WebLink, Message, MessageMore,
    MessagesClosed, CafeName, Look, Logo, Refused,
    Run, Browse, Reboot, PowerOff, Released,
};

enum class Event { Start, PasswordKey, Password, Logout, Open };

template<typename Kind>
struct Message
{
    Kind kind;
    QByteArray argument;
};

// The packet for a message, or nothing when the argument does not fit the
// word (too long, or a value the word does not take).
std::optional<QByteArray> encode(Update kind, const QByteArray &argument = {});
std::optional<QByteArray> encode(Event kind, const QByteArray &argument = {});

// Exactly one message of that direction, or nothing.
std::optional<Message<Update>> parseUpdate(const QByteArray &packet);
std::optional<Message<Event>> parseEvent(const QByteArray &packet);

} // namespace ViewProtocol
