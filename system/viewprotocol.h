#pragma once

#include "system/viewstate.h"

#include <QByteArray>

#include <optional>
#include <variant>

// The line between the daemon, which holds the link to the café server and
// decides, and its peers: the views (the greeter, which shows the lock screen
// while no session is open, and the session window in the customer's
// session), and the guard, root's service, which carries out what must run as
// the customer or as root.
//
// The daemon listens on a SOCK_SEQPACKET socket with a path; every packet is
// one message of MaxPacketSize bytes at the most. The daemon reads who is at
// the other end (SO_PEERCRED) and takes from each peer only the events of its
// role; a view checks in turn that the daemon is the account it expects. A
// packet that is not a message of its direction ends the connection (the
// daemon says REFUSED first).
//
// Daemon to view: one record of what the views show (ViewState), and a few
// events. The record's fields are the rows of ViewRecord::table:
//
//     record = "STATE" 1*(" " name "=" value)   the table's names, in its order,
//                                               each at most once
//     value  = flag | count | look | text       as the field's member
//     flag   = "0" | "1"
//     count  = "0" | 1-9 *0-9                   up to the field's bound
//     look   = "classic" | "modern" | "modern-light"
//     text   = *(byte | "%" HEX HEX)            a byte up to 0x20, 0x7F and "%"
//                                               as %XX (upper case), any other
//                                               as itself; decoded, up to the
//                                               field's bound in bytes
//
// A view that connects is sent one record of every field it draws (the lock
// screen's to the greeter's account, the session window's to the customer's,
// both to the daemon's own), then, whenever the daemon sets fields, a record
// of those alone: a field left out keeps its value, and a field that is set
// again comes again, changed or not (the password panel that the attendant
// cancelled at the greeter opens at the next Ctrl+Alt+F4). The session's time,
// price and limit and the web link are left out until they have a value; the
// window shows its own until then. The events:
//
//     MESSAGE new <text>         a message from the server, in a window of its own
//     MESSAGE newest <text>      ... below the text of the newest message window
//                                (the daemon decides which, and the views do it)
//     MESSAGESCLOSED             every message window closed
//     WRONGPASSWORD              the password typed was wrong: the field cleared
//     REFUSED <reason>           this peer is not taken; the daemon closes it
//
// Daemon to guard: the lock state and the orders for the machine, never what
// the views show:
//
//     LOCKED | UNLOCKED          no session open | a session open
//     RUN <command line>         a session event's command line, as the customer
//     BROWSE <address>           the web link, in the customer's browser
//     REBOOT | POWEROFF          the server's order for the machine
//     RELEASED                   the server's KILL or the attendant's password:
//                                the daemon decides nothing more until it is
//                                started again; the customer's session stays
//     REFUSED <reason>
//
// View to daemon, what the customer or the attendant did:
//
//     START                      the greeter's Start clicked
//     PASSWORDKEY                Ctrl+Alt+F4 at the greeter
//     PASSWORD <text>            the password typed in the panel
//     LOGOUT                     Logout clicked and confirmed
//     OPEN <text>                the web link clicked
//
// Outside the record, a message is a word alone or a word, one space and an
// argument that runs to the packet's end (any bytes: a message's text keeps
// its line ends); a word that takes an argument always has the space, and
// one that takes none never has it.
//
// "STATE locked=1 look=modern host=pc07 start=1 cafename=Net%20Corner",
// "STATE time=0:05" and "MESSAGE new Desk\r\nWelcome!" are the daemon's to a
// view; "STATE start=2", "STATE time=1 locked=1" (out of the table's order),
// "STATE host=a b", "START 1" and "LOGOUT now" are no messages.
namespace ViewProtocol {

// Where the daemon listens on a café PC.
inline constexpr const char *DefaultSocketPath = "/run/orbin-daemon/views";

// No packet is longer: the server's lines are 16384 bytes at most, and so
// is every text the daemon passes on; the record fits by its fields' bounds.
inline constexpr int MaxPacketSize = 20 * 1024;
inline constexpr int MaxArgumentSize = MaxPacketSize - 16;

// Daemon to view.

// A record: the fields it holds, set over what the view had.
struct StateChange
{
    ViewRecord::Fields fields;
    ViewState state;
};
enum class Placement { NewWindow, Newest };
struct ShownMessage
{
    Placement placement;
    QByteArray text;
};
struct MessagesClosed
{
};
struct WrongPassword
{
};
struct Refused
{
    QByteArray reason;
};
using ToView = std::variant<StateChange, ShownMessage, MessagesClosed, WrongPassword, Refused>;

// The record of those fields of `state`; nothing when a value is out of its
// field's bound, or when none of them has a value.
std::optional<QByteArray> encodeState(const ViewState &state, ViewRecord::Fields fields);
// Nothing when the text or the reason is too long, or the reason empty.
std::optional<QByteArray> encode(const ToView &message);
// Exactly one message of the daemon's to a view, or nothing. A record's
// fields are set over `shown`, what the view had.
std::optional<ToView> parseToView(const QByteArray &packet, const ViewState &shown = {});

// Daemon to guard, and view to daemon.

enum class Order { Locked, Unlocked, Released, Run, Browse, Reboot, PowerOff, Refused };
enum class Event { Start, PasswordKey, Password, Logout, Open };

template<typename Kind>
struct Message
{
    Kind kind;
    QByteArray argument;
};

// The packet for a message, or nothing when the argument does not fit the
// word (too long, or a value the word does not take).
std::optional<QByteArray> encode(Order kind, const QByteArray &argument = {});
std::optional<QByteArray> encode(Event kind, const QByteArray &argument = {});

// Exactly one message of that direction, or nothing.
std::optional<Message<Order>> parseOrder(const QByteArray &packet);
std::optional<Message<Event>> parseEvent(const QByteArray &packet);

// The guard's reader knows the orders by these names.
using Update = Order;
inline std::optional<Message<Order>> parseUpdate(const QByteArray &packet)
{
    return parseOrder(packet);
}

} // namespace ViewProtocol
