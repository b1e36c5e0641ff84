#include "link/serverlink.h"

#include "core/cafestate.h"
#include "core/keys.h"
#include "core/logfile.h"
#include "core/texthelpers.h"
#include "link/coding.h"
#include "link/datagrams.h"

#include <QLoggingCategory>
#include <QSysInfo>

#include <exception>
#include <stdexcept>

// Debug output only when asked for: QT_LOGGING_RULES="orbin.*.debug=true".
Q_LOGGING_CATEGORY(lcLink, "orbin.link", QtWarningMsg)

namespace {

// Enough for a few full lines; the framer refuses more than one line's worth
// without an LF, so what is held stays bounded.
constexpr qint64 TcpReadBufferSize = 64 * 1024;
} // namespace

ServerLink::ServerLink(const CafeState &state, const LinkSettings &settings, QObject *parent)
    : QObject(parent),
      stepTimer(new QTimer(this)),
      m_cafe(state),
      m_settings(settings),
      m_tcp(new TcpConnection(this)),
      m_udp(new UdpPort(this)),
      m_relayLookups(new HostLookups(this))
{
    stepTimer->setObjectName(QStringLiteral("stepTimer"));
    stepTimer->setInterval(m_settings.tickMs);
    connect(stepTimer, &QTimer::timeout, this, &ServerLink::step);

    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        endLink(QByteArrayLiteral("Connection timed out"));
    });

    connect(m_tcp, &TcpConnection::connected, this, &ServerLink::tcpConnected);
    connect(m_tcp, &TcpConnection::readyRead, this, &ServerLink::readLines);
    connect(m_tcp, &TcpConnection::failed, this, &ServerLink::tcpFailed);
    connect(m_udp, &UdpPort::readyRead, this, &ServerLink::udpReadyRead);
}

ServerLink::~ServerLink()
{
    m_tcp->disconnect(this);
    m_tcp->abort();
}

void ServerLink::start()
{
    stepTimer->start();
}

void ServerLink::setState(State state)
{
    if (m_state == state)
        return;
    qCDebug(lcLink) << "state" << m_state << "->" << state;
    m_state = state;
    emit stateChanged(state);
}

QByteArray ServerLink::hostName()
{
    return QSysInfo::machineHostName().toLocal8Bit();
}

void ServerLink::setHost(const QByteArray &host)
{
    m_host = host;
    if (m_state == State::Searching || m_state == State::HostKnown)
        setState(m_host.isEmpty() ? State::Searching : State::HostKnown);
}

void ServerLink::sendToServer(const QByteArray &command, const QByteArray &argument)
{
    if (m_state != State::Connected)
        return; // the line is lost, and nobody is told
    try {
        m_tcp->write(m_protocol.encode(command + ' ' + argument));
    } catch (const std::exception &) {
        // A line that cannot be coded is lost like one on a broken link.
    }
}

void ServerLink::startListening()
{
    if (isListening())
        return;
    // A search sent while the port could not be had left the socket on
    // another port; binding starts afresh.
    try {
        m_udp->bind(m_settings.listenAddress, m_settings.port);
    } catch (const std::exception &error) {
        throw std::runtime_error("Cannot listen for the server on UDP port " + std::to_string(m_settings.port)
                                 + ": " + error.what());
    }
}

bool ServerLink::isListening() const
{
    const quint16 port = m_udp->localPort();
    return port != 0 && port == m_settings.port;
}

void ServerLink::disconnectFromServer()
{
    endLink(QByteArray());
}

void ServerLink::step()
{
    switch (m_state) {
    case State::Connected:
        sendToServer("ECHO", QByteArray());
        break;
    case State::Connecting:
        break; // one attempt at a time
    case State::Searching:
        // A failed broadcast (no network yet) is tried again on the next tick.
        m_udp->send(QByteArrayLiteral("*"), m_settings.broadcastAddress, m_settings.port);
        break;
    case State::HostKnown:
        setState(State::Connecting);
        m_protocol = LinkProtocol(); // both keys back to the initial key
        m_connectTimer.start(m_settings.connectTimeoutMs);
        m_tcp->connectToHost(m_host, m_settings.port);
        break;
    }
}

void ServerLink::tcpConnected()
{
    m_connectTimer.stop();
    m_protocol = LinkProtocol();
    setState(State::Connected);
    m_loggedFailure.clear();
    logText("Link up: connected to the server at " + serverAddress(), LogSizeLimit);
    sendToServer("XHKEY", makeKey()); // still under the initial key; ours from now on
    sendToServer("NAME", hostName());
    readLines();
}

void ServerLink::readLines()
{
    // A command that opens an event loop of its own must not start a second
    // reader; the outer one takes up what arrived meanwhile.
    if (m_reading)
        return;
    m_reading = true;
    QByteArray error;
    while (m_state == State::Connected) {
        QByteArray message;
        const LinkProtocol::Next next = m_protocol.next(message);
        if (next == LinkProtocol::Next::Message) {
            dispatchLine(message);
            continue;
        }
        if (next == LinkProtocol::Next::TooLong) {
            error = QByteArrayLiteral("Line too long");
            break;
        }
        if (next == LinkProtocol::Next::EmptyKey) {
            error = EmptyKeyError().what();
            break;
        }
        const QByteArray received = m_tcp->read(TcpReadBufferSize);
        if (received.isEmpty())
            break;
        m_protocol.append(received);
    }
    m_reading = false;
    if (!error.isEmpty())
        endLink(error);
}

void ServerLink::dispatchLine(const QByteArray &message)
{
    QByteArray word;
    QByteArray argument;
    splitCommand(message, word, argument);
    if (const std::optional<Server::Command> command = dispatchCommand(word)) {
        qCDebug(lcLink) << "command" << *command;
        emit commandReceived(*command, argument);
    }
}

void ServerLink::tcpFailed(TcpConnection::Failure failure, const QByteArray &error)
{
    if (m_state != State::Connecting && m_state != State::Connected)
        return;
    // Lines that arrived before the close are still performed.
    if (m_state == State::Connected)
        readLines();
    if (m_state != State::Connecting && m_state != State::Connected)
        return; // a command ended the link meanwhile
    if (failure == TcpConnection::Failure::HostNotFound)
        endLink("Host not found"); // the log names the host the owner must correct
    else
        endLink(error);
}

QByteArray ServerLink::serverAddress() const
{
    return m_host + ':' + QByteArray::number(m_settings.port);
}

void ServerLink::endLink(const QByteArray &error)
{
    const bool wasOpen = m_state == State::Connecting || m_state == State::Connected;
    const bool wasUp = m_state == State::Connected;
    const QByteArray address = serverAddress();
    m_connectTimer.stop();
    m_protocol = LinkProtocol();
    if (wasOpen)
        setState(m_host.isEmpty() ? State::Searching : State::HostKnown);
    m_tcp->abort();
    tcpDisconnected();
    if (wasOpen && !error.isEmpty()) {
        qCDebug(lcLink) << "link ended:" << error;
        if (wasUp) {
            logText("Link down: the server at " + address + ": " + error, LogSizeLimit);
        } else if (const QByteArray entry = "No link to the server at " + address + ": " + error;
                   entry != m_loggedFailure) {
            // A server that stays away fails every attempt alike: once is
            // enough for the log.
            m_loggedFailure = entry;
            logText(entry, LogSizeLimit);
        }
    }
}

void ServerLink::tcpDisconnected()
{
    // The same result however often it runs.
    if (m_cafe.serverHost.isEmpty())
        setHost(QByteArray());
}

void ServerLink::udpReadyRead()
{
    while (const std::optional<UdpPort::Datagram> datagram = m_udp->receive(MaxDatagramSize)) {
        if (!datagram->tooLarge) // dropped unread
            handleDatagram(datagram->data, datagram->sender);
    }
}

void ServerLink::handleDatagram(const QByteArray &datagram, Ipv4Address sender)
{
    if (!m_cafe.serverHost.isEmpty() || m_state == State::Connected)
        return;
    if (isServerAnswer(datagram)) {
        if (m_state == State::Connecting)
            return; // an attempt is under way already
        const QByteArray dotted = sender.toText();
        setHost(dotted);
        logText("Server IP: " + dotted, LogSizeLimit);
        step();
        return;
    }
    serveRelayRequest(datagram);
}

void ServerLink::serveRelayRequest(const QByteArray &request)
{
    for (const QByteArray &field : relayRequestHosts(request, MaxRelayHosts)) {
        if (const std::optional<Ipv4Address> address = Ipv4Address::fromText(field)) {
            sendRelayDatagram(*address);
            continue;
        }
        if (m_relayLookups->pendingCount() >= MaxPendingLookups)
            continue; // too many names at once: this one is dropped
        m_relayLookups->lookUp(field, m_settings.port, [this](const std::vector<SocketAddress> &addresses) {
            for (const SocketAddress &address : addresses) {
                if (address.storage.ss_family == AF_INET) {
                    const auto &ipv4 = reinterpret_cast<const sockaddr_in &>(address.storage);
                    sendRelayDatagram(Ipv4Address{ntohl(ipv4.sin_addr.s_addr)});
                    return;
                }
            }
        });
    }
}

void ServerLink::sendRelayDatagram(Ipv4Address host)
{
    // A failed send is dropped; the other hosts are still served.
    m_udp->send(QByteArrayLiteral("&"), host, m_settings.port);
}
