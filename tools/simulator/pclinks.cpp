/*
 * Runs the network side of the simulator. A TCP server turns each accepted socket into a LinkedPc,
 * kept in m_pcs in the order the PCs connected. When discovery is on, a UDP socket answers each
 * "*" datagram with "@". Each socket's readyRead feeds readClient, which moves bytes into that
 * PC's LinkProtocol, takes out finished lines and passes each one to handleClientLine for checks,
 * logging and the lineReceived signal. drop and closeAll emit unlinking while the LinkedPc still
 * exists, so listeners can still read it. listen must be called before any link can form.
 */
#include "pclinks.h"

#include "core/texthelpers.h"
#include "eventlog.h"
#include "textescapes.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

namespace {
// The LinkProtocol gets this limit plus one, so the trailing CR fits. A longer line makes
// readClient drop the whole connection.
constexpr qsizetype MaxClientLine = 1024 * 1024; // hex characters, CR LF not counted
// Caps what Qt buffers for a socket. readClient then moves the data into the protocol 64 KiB at a
// time, and only when the protocol needs more.
constexpr qint64 ClientReadBuffer = 256 * 1024;  // Qt's own buffer per socket
// Only a new address is refused at this limit. A reconnect from an address that is already linked
// replaces its old link and always gets in.
constexpr size_t MaxPcs = 250;                   // linked at once
// How long a graceful close in drop may take before drop aborts the socket.
constexpr int CloseTimeoutMs = 10000;
// How long closeAll waits for each socket on its own.
constexpr int QuitFlushTimeoutMs = 5000;

QHostAddress plainAddress(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

QByteArray peerName(const QHostAddress &address, quint16 port)
{
    return plainAddress(address).toString().toLatin1() + ':' + QByteArray::number(port);
}

// Accepts both cases of A–F. An empty line passes.
bool isHexLine(const QByteArray &line)
{
    for (const char c : line) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
} // namespace

// The options are copied into m_options, so later changes by the caller do not reach this object.
PcLinks::PcLinks(const SimulatorOptions &options, QObject *parent) : QObject(parent), m_options(options) {}

bool PcLinks::listen(QString &error)
{
    // Builds a message such as "cannot bind UDP <address> port <port>: <reason>" and returns
    // false, so each failure in listen is one return.
    const auto failed = [&](const char *what, const QString &reason) {
        error = QStringLiteral("cannot %1 %2 port %3: %4")
                    .arg(QLatin1String(what), m_options.bindAddress.toString())
                    .arg(m_options.port)
                    .arg(reason);
        return false;
    };
    m_server = new QTcpServer(this);
    if (!m_server->listen(m_options.bindAddress, m_options.port))
        return failed("listen on TCP", m_server->errorString());
    connect(m_server, &QTcpServer::newConnection, this, &PcLinks::acceptConnections);

    // Without discovery the UDP port stays free, so a client on this machine
    // can have it.
    if (m_options.discovery) {
        m_udp = new QUdpSocket(this);
        // With DontShareAddress the bind fails instead of sharing the port with a socket already
        // bound there.
        if (!m_udp->bind(m_options.bindAddress, m_options.port, QAbstractSocket::DontShareAddress))
            return failed("bind UDP", m_udp->errorString());
        connect(m_udp, &QUdpSocket::readyRead, this, &PcLinks::readDatagrams);
    }
    return true;
}

LinkedPc *PcLinks::newest() const
{
    // m_pcs grows at the back, so the last entry is the most recent connection.
    return m_pcs.empty() ? nullptr : m_pcs.back().get();
}

QByteArray PcLinks::shownName(const LinkedPc &pc)
{
    return pc.name.isEmpty() ? pc.address : pc.name;
}

QByteArray PcLinks::tagged(const LinkedPc &pc, const QByteArray &event, size_t linkedCount)
{
    // One PC needs no name, and the log reads as it always has.
    if (linkedCount < 2)
        return event;
    // Tags the event as "[name] event", or with the address before a NAME arrives, passing
    // MaxPcName to showText.
    return '[' + showText(shownName(pc), MaxPcName) + "] " + event;
}

void PcLinks::log(const LinkedPc &pc, const QByteArray &event) const
{
    // Uses the current count. Callers that end a link log before they drop it, so the count still
    // includes the departing PC.
    logEvent(tagged(pc, event, m_pcs.size()));
}

// ---- UDP discovery ---------------------------------------------------------

void PcLinks::readDatagrams()
{
    // Drains every pending datagram on one readyRead.
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid())
            break; // e.g. an ICMP error reported on the socket
        const QByteArray from = peerName(datagram.senderAddress(), quint16(datagram.senderPort()));
        // Only the exact one-byte payload "*" is answered. Anything else, even "*" with a newline,
        // is logged (up to 64 characters of it) and skipped.
        if (datagram.data() != "*") {
            logEvent("udp ignored from " + from + ": " + showText(datagram.data(), 64));
            continue;
        }
        // The reply goes back to the sender's own address and port.
        const qint64 sent =
            m_udp->writeDatagram("@", 1, datagram.senderAddress(), quint16(datagram.senderPort()));
        if (sent == 1)
            logEvent("udp * from " + from + " -> answered @");
        else
            logEvent("udp * from " + from + " -> answer failed: " + m_udp->errorString().toLocal8Bit());
    }
}

// ---- TCP links -------------------------------------------------------------

void PcLinks::acceptConnections()
{
    // Bytes that came in before readyRead was connected raise no signal of their own. So each new
    // socket is read once, after the loop has registered all of them.
    QList<QTcpSocket *> accepted;
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QHostAddress ip = plainAddress(socket->peerAddress());
        const QByteArray address = peerName(socket->peerAddress(), socket->peerPort());
        // A PC has one link: a new one from the same address is that PC
        // started again, and the old link is dead or about to be.
        const auto same = std::find_if(m_pcs.begin(), m_pcs.end(), [&](const auto &pc) { return pc->ip == ip; });
        QByteArray replaced;
        if (same != m_pcs.end()) {
            replaced = (*same)->address;
            // Aborting discards whatever was still queued for the old link. Its unlinking comes
            // before the new PC's linked signal.
            drop(same->get(), true);
        } else if (m_pcs.size() >= MaxPcs) {
            logEvent("tcp refused " + address + ": " + QByteArray::number(qulonglong(MaxPcs))
                     + " PCs linked already");
            socket->abort();
            socket->deleteLater();
            continue;
        }

        // The line limit handed to LinkedPc, which passes it to its LinkProtocol.
        auto pc = std::make_unique<LinkedPc>(MaxClientLine + 1); // the client's CR is not counted
        pc->socket = socket;
        pc->ip = ip;
        pc->address = address;
        LinkedPc *const added = pc.get();
        m_pcs.push_back(std::move(pc));
        // The socket is reparented to this object. Its deletion then runs only through drop's
        // deleteLater, not with the server.
        socket->setParent(this);
        socket->setReadBufferSize(ClientReadBuffer);
        // The lambdas capture the socket, not the PC. Each event looks the PC up again through
        // pcOf, so a PC that was dropped is never touched.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readClient(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { clientDisconnected(socket); });

        QByteArray event = "tcp connected " + address;
        if (!replaced.isEmpty())
            event += " (replaces " + replaced + ", which is closed)";
        if (m_pcs.size() > 1)
            event += " (" + QByteArray::number(qulonglong(m_pcs.size())) + " PCs linked)";
        logEvent(event);
        accepted.append(socket);
        // Emitted before the socket is first read, so listeners see linked before any lineReceived
        // from that PC.
        emit linked(added);
    }
    for (QTcpSocket *socket : accepted)
        readClient(socket);
}

void PcLinks::readClient(QTcpSocket *socket)
{
    // pcOf is checked again on every pass. A slot on lineReceived may close the PC, and then the
    // loop stops instead of using the freed LinkedPc.
    while (LinkedPc *const pc = pcOf(socket)) {
        QByteArray text;
        QByteArray line;
        const LinkProtocol::Next next = pc->protocol.next(text, &line);
        if (next == LinkProtocol::Next::TooLong) {
            log(*pc, "tcp line longer than " + QByteArray::number(MaxClientLine)
                         + " characters from client; connection dropped");
            drop(pc, true);
            return;
        }
        if (next == LinkProtocol::Next::NeedMore) {
            // Nothing left in the socket: the next readyRead resumes here.
            if (socket->bytesAvailable() <= 0)
                return;
            pc->protocol.append(socket->read(64 * 1024));
            continue;
        }
        // Any other result is a finished line, and it may still carry EmptyKey.
        handleClientLine(*pc, line, next, std::move(text));
    }
}

void PcLinks::handleClientLine(LinkedPc &pc, const QByteArray &line, LinkProtocol::Next next, QByteArray text)
{
    // The checks run in order: odd length, non-hex characters, then an empty key. Each one only
    // logs and skips this line; the link stays up.
    if (line.size() % 2 != 0) {
        log(pc, "? odd-length line from client (" + QByteArray::number(line.size())
                    + " characters): " + showText(line, ShownGarbage));
        return;
    }
    if (!isHexLine(line)) {
        log(pc, "? line with non-hex characters from client: " + showText(line, ShownGarbage));
        return;
    }
    if (next == LinkProtocol::Next::EmptyKey) {
        log(pc, "? line from client not decoded, the client's key is empty: " + showText(line, ShownGarbage));
        return;
    }

    QByteArray word;
    QByteArray argument;
    splitCommand(text, word, argument);
    // NAME is stored, cut to MaxPcName bytes, before the log call, so this very line is already
    // tagged with the new name.
    if (word == "NAME")
        pc.name = argument.left(MaxPcName);
    // The keep-alive comes every 5 s and says nothing.
    if (word != "ECHO" || m_options.verbose)
        log(pc, "< " + showText(text));
    // Emitted for every decoded line, ECHO included, even when the log leaves it out.
    emit lineReceived(&pc, text);
}

void PcLinks::clientDisconnected(QTcpSocket *socket)
{
    readClient(socket); // lines that came in just before the close
    // Looked up again, because the read above may already have dropped the PC.
    LinkedPc *const pc = pcOf(socket);
    if (!pc)
        return;
    // Counts both the bytes held in the protocol and the bytes still in the socket.
    if (pc->protocol.buffered() > 0 || socket->bytesAvailable() > 0)
        log(*pc, "? unfinished line from client dropped ("
                     + QByteArray::number(pc->protocol.buffered() + socket->bytesAvailable()) + " bytes)");
    const QAbstractSocket::SocketError error = socket->error();
    // error() reports UnknownSocketError when no error was recorded, so that case counts as an
    // orderly close too.
    if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::UnknownSocketError)
        log(*pc, "tcp closed by client");
    else
        log(*pc, "tcp connection lost: " + socket->errorString().toLocal8Bit());
    drop(pc, false);
}

void PcLinks::drop(LinkedPc *pc, bool abort)
{
    // An unknown or already dropped pointer finds nothing, so a second drop of the same PC does
    // nothing.
    const auto it = std::find_if(m_pcs.begin(), m_pcs.end(), [&](const auto &p) { return p.get() == pc; });
    if (it == m_pcs.end())
        return;
    // Emitted before the erase. `gone` keeps the LinkedPc alive until this function returns.
    emit unlinking(pc);
    std::unique_ptr<LinkedPc> gone = std::move(*it);
    m_pcs.erase(it);
    QTcpSocket *const socket = gone->socket;
    // Removes the readyRead and disconnected lambdas, so a dropped PC never reaches
    // clientDisconnected.
    socket->disconnect(this);
    if (abort || socket->state() == QAbstractSocket::UnconnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A graceful close sends what is still queued first; a client that reads
    // nothing more is cut off after a while.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The timer is parented to the socket, so it cannot fire once the socket is gone.
    QTimer::singleShot(CloseTimeoutMs, socket, [socket] { socket->abort(); });
    // Called after the connect above, because disconnectFromHost can emit disconnected at once
    // when nothing is queued.
    socket->disconnectFromHost();
}

LinkedPc *PcLinks::pcOf(const QTcpSocket *socket) const
{
    for (const auto &pc : m_pcs) {
        if (pc->socket == socket)
            return pc.get();
    }
    return nullptr;
}

// ---- Sending ---------------------------------------------------------------

void PcLinks::send(LinkedPc &pc, const QByteArray &text)
{
    QByteArray coded;
    try {
        // Nothing is written if this throws, and sent is not emitted.
        coded = pc.protocol.encode(text); // an XHKEY of ours switches the key after it
    } catch (const EmptyKeyError &) {
        log(pc, "... not sent, the send key is empty: " + showText(text));
        return;
    }
    pc.socket->write(coded);
    log(pc, "> " + showText(text));
    // Emitted after the bytes are queued. The SessionClock reads this signal to open or end
    // sessions.
    emit sent(&pc, text);
}

void PcLinks::sendRaw(LinkedPc &pc, const QByteArray &bytes, const QByteArray &shown)
{
    // Raw bytes bypass the protocol and emit no sent signal.
    pc.socket->write(bytes);
    log(pc, ">> " + shown);
}

void PcLinks::close(LinkedPc *pc)
{
    // Logged before the drop, so the tag still counts this PC.
    log(*pc, "tcp closed by simulator");
    drop(pc, false);
}

void PcLinks::closeAll()
{
    // m_pcs is emptied first, so pcOf and newest see no PCs while the sockets close.
    std::vector<std::unique_ptr<LinkedPc>> pcs = std::move(m_pcs);
    m_pcs.clear();
    // All closes start before any wait, so the flushes overlap. The second loop then waits up to
    // QuitFlushTimeoutMs for each socket.
    for (const auto &pc : pcs) {
        emit unlinking(pc.get());
        pc->socket->disconnect(this);
        pc->socket->disconnectFromHost();
    }
    for (const auto &pc : pcs) {
        if (pc->socket->state() != QAbstractSocket::UnconnectedState)
            pc->socket->waitForDisconnected(QuitFlushTimeoutMs);
        // Tags with the count of the snapshot, since m_pcs is already empty.
        logEvent(tagged(*pc, "tcp closed by simulator", pcs.size()));
    }
}
