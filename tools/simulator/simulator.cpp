#include "simulator.h"

#include "core/texthelpers.h"
#include "link/coding.h"
#include "textescapes.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTime>
#include <QUdpSocket>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr qsizetype MaxClientLine = 1024 * 1024;      // hex characters, CR LF not counted
constexpr qint64 ClientReadBuffer = 256 * 1024;       // Qt's own buffer per socket
constexpr qsizetype MaxInputLine = 16 * 1024 * 1024;  // one command line
constexpr size_t MaxQueuedCommands = 1000;            // read ahead no further
constexpr size_t MaxUnclaimedLines = 1000;
constexpr qsizetype MaxUnclaimedBytes = 4 * 1024 * 1024;
constexpr qint64 MaxLongLine = 64 * 1024 * 1024;
constexpr double MaxPauseSeconds = 7 * 24 * 3600;
constexpr double DefaultWaitSeconds = 30;
constexpr int EndOfInputGraceMs = 200;
constexpr int CloseTimeoutMs = 10000;
constexpr int QuitFlushTimeoutMs = 5000;
constexpr qsizetype ShownGarbage = 200;

QByteArray peerName(const QHostAddress &address, quint16 port)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    const QHostAddress shown = mapped ? QHostAddress(v4) : address;
    return shown.toString().toLatin1() + ':' + QByteArray::number(port);
}

bool isHexLine(const QByteArray &line)
{
    for (const char c : line) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QByteArray seconds(double value)
{
    return QByteArray::number(value, 'g', 6) + " s";
}

// Reads "SECONDS" for .sleep and the timeouts; false on anything else.
bool parseSeconds(const QByteArray &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value) && value >= 0;
}
} // namespace

Simulator::Simulator(const SimulatorOptions &options, QObject *parent)
    : QObject(parent), m_options(options)
{
    m_pauseTimer.setSingleShot(true);
    m_pauseTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pauseTimer, &QTimer::timeout, this, &Simulator::pauseTimedOut);
}

Simulator::~Simulator()
{
    if (m_ownsInputFd && m_inputFd >= 0)
        ::close(m_inputFd);
}

void Simulator::log(const QByteArray &event)
{
    const QByteArray line =
        QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + ' ' + event + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

bool Simulator::start(QString &error)
{
    m_server = new QTcpServer(this);
    if (!m_server->listen(m_options.bindAddress, m_options.port)) {
        error = QStringLiteral("cannot listen on TCP %1 port %2: %3")
                    .arg(m_options.bindAddress.toString())
                    .arg(m_options.port)
                    .arg(m_server->errorString());
        return false;
    }
    connect(m_server, &QTcpServer::newConnection, this, &Simulator::acceptConnections);

    // Without discovery the UDP port stays free, so a client on this machine
    // can have it.
    if (m_options.discovery) {
        m_udp = new QUdpSocket(this);
        if (!m_udp->bind(m_options.bindAddress, m_options.port, QAbstractSocket::DontShareAddress)) {
            error = QStringLiteral("cannot bind UDP %1 port %2: %3")
                        .arg(m_options.bindAddress.toString())
                        .arg(m_options.port)
                        .arg(m_udp->errorString());
            return false;
        }
        connect(m_udp, &QUdpSocket::readyRead, this, &Simulator::readDatagrams);
    }

    if (m_options.script.isEmpty()) {
        m_inputFd = STDIN_FILENO;
    } else {
        m_inputFd = ::open(QFile::encodeName(m_options.script).constData(), O_RDONLY | O_CLOEXEC);
        if (m_inputFd < 0) {
            error = QStringLiteral("cannot open script %1: %2")
                        .arg(m_options.script, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        m_ownsInputFd = true;
    }

    log("... listening on " + m_options.bindAddress.toString().toLatin1() + " port "
        + QByteArray::number(m_options.port)
        + (m_options.discovery ? " (tcp, udp discovery)" : " (tcp; discovery off)") + "; commands from "
        + (m_options.script.isEmpty() ? QByteArray("standard input") : QFile::encodeName(m_options.script)));

    if (::fcntl(m_inputFd, F_GETFD) < 0) {
        // Standard input closed altogether: no commands at all.
        endOfInput();
    } else {
        m_inputNotifier = new QSocketNotifier(qintptr(m_inputFd), QSocketNotifier::Read, this);
        connect(m_inputNotifier, &QSocketNotifier::activated, this, &Simulator::readInput);
    }
    return true;
}

// ---- UDP discovery ---------------------------------------------------------

void Simulator::readDatagrams()
{
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid())
            break; // e.g. an ICMP error reported on the socket
        const QByteArray from = peerName(datagram.senderAddress(), quint16(datagram.senderPort()));
        if (datagram.data() != "*") {
            log("udp ignored from " + from + ": " + ShowText(datagram.data(), 64));
            continue;
        }
        const qint64 sent =
            m_udp->writeDatagram("@", 1, datagram.senderAddress(), quint16(datagram.senderPort()));
        if (sent == 1)
            log("udp * from " + from + " -> answered @");
        else
            log("udp * from " + from + " -> answer failed: " + m_udp->errorString().toLocal8Bit());
    }
}

// ---- TCP link --------------------------------------------------------------

void Simulator::acceptConnections()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QByteArray name = peerName(socket->peerAddress(), socket->peerPort());
        if (m_client) {
            const QByteArray old = m_clientName;
            closeClient(true);
            log("tcp connected " + name + " (replaces " + old + ", which is closed)");
        } else {
            log("tcp connected " + name);
        }
        m_client = socket;
        m_clientName = name;
        // The client's CR is not counted against the limit.
        m_protocol = LinkProtocol(MaxClientLine + 1);
        socket->setReadBufferSize(ClientReadBuffer);
        connect(socket, &QTcpSocket::readyRead, this, &Simulator::readClient);
        connect(socket, &QTcpSocket::disconnected, this, &Simulator::clientDisconnected);
        if (m_pause == Pause::WaitConnect)
            resume();
    }
    readClient();
}

void Simulator::readClient()
{
    QTcpSocket *const socket = m_client;
    while (socket && m_client == socket) {
        QByteArray text;
        QByteArray line;
        const LinkProtocol::Next next = m_protocol.next(text, &line);
        if (next == LinkProtocol::Next::TooLong) {
            log("tcp line longer than " + QByteArray::number(MaxClientLine)
                + " characters from client; connection dropped");
            closeClient(true);
            return;
        }
        if (next == LinkProtocol::Next::NeedMore) {
            if (socket->bytesAvailable() <= 0)
                return;
            m_protocol.append(socket->read(64 * 1024));
            continue;
        }
        handleClientLine(line, next, std::move(text));
    }
}

void Simulator::handleClientLine(const QByteArray &line, LinkProtocol::Next next, QByteArray text)
{
    if (line.size() % 2 != 0) {
        log("? odd-length line from client (" + QByteArray::number(line.size())
            + " characters): " + ShowText(line, ShownGarbage));
        return;
    }
    if (!isHexLine(line)) {
        log("? line with non-hex characters from client: " + ShowText(line, ShownGarbage));
        return;
    }
    if (next == LinkProtocol::Next::EmptyKey) {
        log("? line from client not decoded, the client's key is empty: " + ShowText(line, ShownGarbage));
        return;
    }
    log("< " + ShowText(text));

    if (m_pause == Pause::WaitLine && text.startsWith(m_waitPrefix)) {
        resume();
        return;
    }
    m_unclaimedBytes += text.size();
    m_unclaimed.push_back(std::move(text));
    while (!m_unclaimed.empty()
           && (m_unclaimed.size() > MaxUnclaimedLines || m_unclaimedBytes > MaxUnclaimedBytes)) {
        m_unclaimedBytes -= m_unclaimed.front().size();
        m_unclaimed.pop_front();
    }
}

void Simulator::clientDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket || socket != m_client)
        return;
    readClient(); // lines that came in just before the close
    if (socket != m_client)
        return;
    if (m_protocol.buffered() > 0 || socket->bytesAvailable() > 0)
        log("? unfinished line from client dropped ("
            + QByteArray::number(m_protocol.buffered() + socket->bytesAvailable()) + " bytes)");
    const QAbstractSocket::SocketError error = socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::UnknownSocketError)
        log("tcp closed by client");
    else
        log("tcp connection lost: " + socket->errorString().toLocal8Bit());
    m_client = nullptr;
    m_protocol = LinkProtocol();
    socket->disconnect(this);
    socket->deleteLater();
}

void Simulator::closeClient(bool abort)
{
    QTcpSocket *const socket = m_client;
    if (!socket)
        return;
    m_client = nullptr;
    m_protocol = LinkProtocol();
    socket->disconnect(this);
    if (abort) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A graceful close sends what is still queued first; a client that reads
    // nothing more is cut off after a while.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(CloseTimeoutMs, socket, [socket] { socket->abort(); });
    socket->disconnectFromHost();
}

// ---- Commands --------------------------------------------------------------

void Simulator::readInput()
{
    char buffer[64 * 1024];
    const ssize_t n = ::read(m_inputFd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        if (n < 0)
            log("... cannot read commands: " + QByteArray(std::strerror(errno)));
        if (!m_discardingInputLine && !m_inputPartial.isEmpty())
            m_queue.push_back(m_inputPartial);
        m_inputPartial.clear();
        endOfInput();
        runCommands();
        return;
    }

    const char *p = buffer;
    const char *const stop = buffer + n;
    while (p < stop) {
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', size_t(stop - p)));
        const char *const pieceEnd = newline ? newline : stop;
        if (!m_discardingInputLine)
            m_inputPartial.append(p, pieceEnd - p);
        if (m_inputPartial.size() > MaxInputLine) {
            log("... command line longer than " + QByteArray::number(MaxInputLine) + " bytes ignored");
            m_inputPartial.clear();
            m_discardingInputLine = true;
        }
        if (newline) {
            if (!m_discardingInputLine)
                m_queue.push_back(m_inputPartial);
            m_inputPartial.clear();
            m_discardingInputLine = false;
        }
        p = newline ? newline + 1 : stop;
    }
    if (m_queue.size() >= MaxQueuedCommands)
        m_inputNotifier->setEnabled(false); // runCommands() reads on when the queue drains
    runCommands();
}

void Simulator::endOfInput()
{
    m_inputEnded = true;
    if (m_inputNotifier)
        m_inputNotifier->setEnabled(false);
}

void Simulator::runCommands()
{
    if (m_running)
        return;
    m_running = true;
    while (m_pause == Pause::None && !m_queue.empty()) {
        const QByteArray line = m_queue.front();
        m_queue.pop_front();
        execute(line);
    }
    m_running = false;

    if (m_pause != Pause::None || !m_queue.empty())
        return;
    if (!m_inputEnded) {
        if (m_inputNotifier && !m_inputNotifier->isEnabled())
            m_inputNotifier->setEnabled(true);
        return;
    }
    if (m_endAnnounced)
        return;
    m_endAnnounced = true;
    if (!m_options.script.isEmpty()) {
        log("... end of script; serving on until stopped");
        return;
    }
    log("... end of input; quitting");
    m_pause = Pause::Quitting;
    QTimer::singleShot(EndOfInputGraceMs, this, [this] { quit(0); });
}

void Simulator::execute(const QByteArray &rawLine)
{
    QByteArray line = rawLine;
    if (line.endsWith('\r'))
        line.chop(1); // script written with CR LF
    if (line.trimmed().isEmpty() || line.startsWith('#'))
        return;

    // Every step except .wait starts a new span of client lines for the next
    // .wait to look at.
    if (!line.startsWith(".wait ") && line != ".wait") {
        m_unclaimed.clear();
        m_unclaimedBytes = 0;
    }
    if (line.startsWith('.'))
        executeDirective(line);
    else
        sendText(UnescapeText(line));
}

void Simulator::executeDirective(const QByteArray &line)
{
    const qsizetype blank = line.indexOf(' ');
    const QByteArray name = blank < 0 ? line : line.left(blank);
    const QByteArray rest = blank < 0 ? QByteArray() : line.mid(blank + 1);
    const QList<QByteArray> args = rest.simplified().isEmpty() ? QList<QByteArray>()
                                                               : rest.simplified().split(' ');
    const auto bad = [&] { log("... bad directive ignored: " + ShowText(line, ShownGarbage)); };

    if (name == ".sleep") {
        double value = 0;
        if (args.size() != 1 || !parseSeconds(args.at(0), value))
            return bad();
        log("... sleeping " + seconds(value));
        pause(Pause::Sleep, value);
    } else if (name == ".wait") {
        double timeout = DefaultWaitSeconds;
        if (args.isEmpty() || args.size() > 2 || (args.size() == 2 && !parseSeconds(args.at(1), timeout)))
            return bad();
        m_waitPrefix = UnescapeText(args.at(0));
        for (auto it = m_unclaimed.begin(); it != m_unclaimed.end(); ++it) {
            if (it->startsWith(m_waitPrefix)) {
                log("... already received: " + ShowText(*it));
                for (auto drop = m_unclaimed.begin(); drop != it + 1; ++drop)
                    m_unclaimedBytes -= drop->size();
                m_unclaimed.erase(m_unclaimed.begin(), it + 1);
                return;
            }
        }
        log("... waiting for " + ShowText(m_waitPrefix) + " (" + seconds(timeout) + ")");
        pause(Pause::WaitLine, timeout);
    } else if (name == ".waitconnect") {
        double timeout = DefaultWaitSeconds;
        if (args.size() > 1 || (args.size() == 1 && !parseSeconds(args.at(0), timeout)))
            return bad();
        if (m_client)
            return;
        log("... waiting for a client to connect (" + seconds(timeout) + ")");
        pause(Pause::WaitConnect, timeout);
    } else if (name == ".raw" || name == ".rawnocrlf") {
        const QByteArray bytes = UnescapeText(rest) + (name == ".raw" ? "\r\n" : "");
        sendRaw(bytes, ShowText(bytes, ShownGarbage), line);
    } else if (name == ".long") {
        bool ok = false;
        const qint64 count = args.size() == 1 ? args.at(0).toLongLong(&ok) : -1;
        if (!ok || count < 0 || count > MaxLongLine)
            return bad();
        sendRaw(QByteArray(count, 'A') + "\r\n", QByteArray::number(count) + " x A + \\r\\n", line);
    } else if (name == ".close") {
        if (!args.isEmpty())
            return bad();
        if (!m_client) {
            log("... not connected: .close");
            return;
        }
        closeClient(false);
        log("tcp closed by simulator");
    } else if (name == ".key") {
        m_protocol.setSendKey(UnescapeText(rest));
        log("... send key set to " + ShowText(m_protocol.sendKey()));
    } else if (name == ".quit") {
        if (!args.isEmpty())
            return bad();
        log("... quit");
        quit(0);
    } else {
        log("... unknown directive ignored: " + ShowText(line, ShownGarbage));
    }
}

void Simulator::sendText(const QByteArray &text)
{
    if (!m_client) {
        log("... not connected: " + ShowText(text));
        return;
    }
    QByteArray coded;
    try {
        coded = m_protocol.encode(text); // an XHKEY of ours switches the key after it
    } catch (const EmptyKeyError &) {
        log("... not sent, the send key is empty: " + ShowText(text));
        return;
    }
    m_client->write(coded);
    log("> " + ShowText(text));
}

void Simulator::sendRaw(const QByteArray &bytes, const QByteArray &shown, const QByteArray &line)
{
    if (!m_client) {
        log("... not connected: " + ShowText(line, ShownGarbage));
        return;
    }
    m_client->write(bytes);
    log(">> " + shown);
}

void Simulator::pause(Pause what, double secondsToPause)
{
    m_pause = what;
    m_pauseTimer.start(int(std::lround(qMin(secondsToPause, MaxPauseSeconds) * 1000)));
}

void Simulator::resume()
{
    if (m_pause == Pause::Quitting)
        return;
    m_pause = Pause::None;
    m_pauseTimer.stop();
    // Later, not from inside a socket's signal.
    QMetaObject::invokeMethod(this, &Simulator::runCommands, Qt::QueuedConnection);
}

void Simulator::pauseTimedOut()
{
    if (m_pause == Pause::WaitLine) {
        log("... wait timed out: " + ShowText(m_waitPrefix));
        m_unclaimed.clear();
        m_unclaimedBytes = 0;
    } else if (m_pause == Pause::WaitConnect) {
        log("... waitconnect timed out");
    }
    resume();
}

void Simulator::quit(int exitCode)
{
    m_pause = Pause::Quitting;
    m_pauseTimer.stop();
    if (m_inputNotifier)
        m_inputNotifier->setEnabled(false);
    if (QTcpSocket *const socket = m_client) {
        // Let what is queued reach the client before the process ends.
        m_client = nullptr;
        socket->disconnect(this);
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(QuitFlushTimeoutMs);
        log("tcp closed by simulator");
    }
    emit finished(exitCode);
}
