#pragma once

#include "link/coding.h"
#include "link/lineframer.h"

#include <QByteArray>
#include <QtGlobal>

// The server's TCP port, the UDP port the client listens on and the port of
// the discovery broadcast.
inline constexpr quint16 LinkPort = 57577;

// One connection's coded lines, without a socket: bytes from the peer in,
// messages out; messages in, coded lines out. It owns the two keys of the
// connection (both the initial key when it is made, see coding.h) and the
// framer of the bytes received. A new connection gets a new object.
//
// A message "XHKEY <key>" switches a key: the receive key after the peer's,
// the send key after our own, so the line that announces a key still goes
// under the old one. Client and simulator use the same object for their ends.
class LinkProtocol
{
public:
    explicit LinkProtocol(qsizetype lineLimit = LineFramer::LineLimit) : m_framer(lineLimit) {}

    enum class Next {
        Message,  // `message` holds the next message
        NeedMore, // no whole line is buffered
        TooLong,  // a line over the limit: the link must end
        EmptyKey, // a non-empty line under an empty receive key: taken, not decoded
    };

    // Bytes as they came from the peer.
    void append(const QByteArray &bytes) { m_framer.append(bytes); }
    // The next message, decoded with the receive key in force; `line` gets
    // the coded line as it came, when asked for.
    Next next(QByteArray &message, QByteArray *line = nullptr);

    // The message coded with the send key, CR LF added. Throws EmptyKeyError
    // when the send key is empty and the message is not.
    QByteArray encode(const QByteArray &message);

    const QByteArray &sendKey() const { return m_sendKey; }
    const QByteArray &receiveKey() const { return m_receiveKey; }
    // A key set from outside the protocol (the simulator's ".key").
    void setSendKey(const QByteArray &key) { m_sendKey = key; }
    qsizetype buffered() const { return m_framer.buffered(); }
    qsizetype lineLimit() const { return m_framer.lineLimit(); }

private:
    LineFramer m_framer;
    QByteArray m_sendKey = InitialKey;
    QByteArray m_receiveKey = InitialKey;
};
