#include "link/serverlink.h"

#include "core/cafestate.h"
#include "core/keys.h"
#include "core/logfile.h"
#include "core/texthelpers.h"
#include "link/coding.h"
#include "link/datagrams.h"

#include <QHostInfo>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QSysInfo>
#include <QTcpSocket>
#include <QUdpSocket>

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
      m_tcp(new QTcpSocket(this)),
      m_udp(new QUdpSocket(this))
{
    stepTimer->setObjectName(QStringLiteral("stepTimer"));
    stepTimer->setInterval(m_settings.tickMs);
    connect(stepTimer, &QTimer::timeout, this, &ServerLink::step);

    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        endLink(QByteArrayLiteral("Connection timed out"));
    });

    m_tcp->setReadBufferSize(TcpReadBufferSize);
    connect(m_tcp, &QTcpSocket::connected, this, &ServerLink::tcpConnected);
    connect(m_tcp, &QTcpSocket::readyRead, this, &ServerLink::readLines);
    connect(m_tcp, &QTcpSocket::errorOccurred, this, &ServerLink::tcpFailed);
    connect(m_tcp, &QTcpSocket::disconnected, this, &ServerLink::tcpFailed);
    connect(m_udp, &QUdpSocket::readyRead, this, &ServerLink::udpReadyRead);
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
        m_tcp->flush();
    } catch (const std::exception &) {
        // A line that cannot be coded is lost like one on a broken link.
    }
}

void ServerLink::startListening()
{
    if (isListening())
        return;
    // A search sent while the port could not be had left the socket on
    // another port.
    if (m_udp->state() != QAbstractSocket::UnconnectedState)
        m_udp->abort();
    if (!m_udp->bind(m_settings.listenAddress, m_settings.port, QAbstractSocket::DontShareAddress))
        throw std::runtime_error(m_udp->errorString().toLocal8Bit().toStdString());
}

bool ServerLink::isListening() const
{
    return m_udp->state() == QAbstractSocket::BoundState && m_udp->localPort() == m_settings.port;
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
        m_udp->writeDatagram(QByteArrayLiteral("*"), m_settings.broadcastAddress, m_settings.port);
        break;
    case State::HostKnown:
        setState(State::Connecting);
        m_protocol = LinkProtocol(); // both keys back to the initial key
        m_connectTimer.start(m_settings.connectTimeoutMs);
        m_tcp->connectToHost(QString::fromLocal8Bit(m_host), m_settings.port);
        break;
    }
}

void ServerLink::tcpConnected()
{
    m_connectTimer.stop();
    m_protocol = LinkProtocol();
    setState(State::Connected);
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

void ServerLink::tcpFailed()
{
    if (m_state != State::Connecting && m_state != State::Connected)
        return;
    // Lines that arrived before the close are still performed.
    if (m_state == State::Connected)
        readLines();
    if (m_state != State::Connecting && m_state != State::Connected)
        return; // a command ended the link meanwhile
    QByteArray error = m_tcp->errorString().toLocal8Bit();
    if (m_tcp->error() == QAbstractSocket::UnknownSocketError)
        error = QByteArrayLiteral("Connection closed by the server");
    else if (m_tcp->error() == QAbstractSocket::HostNotFoundError)
        error = "Host not found: " + m_host; // the name the owner must correct
    endLink(error);
}

void ServerLink::endLink(const QByteArray &error)
{
    const bool wasOpen = m_state == State::Connecting || m_state == State::Connected;
    m_connectTimer.stop();
    m_protocol = LinkProtocol();
    if (wasOpen)
        setState(m_host.isEmpty() ? State::Searching : State::HostKnown);
    m_tcp->abort();
    tcpDisconnected();
    if (wasOpen && !error.isEmpty()) {
        qCDebug(lcLink) << "link ended:" << error;
        logText(error, LogSizeLimit);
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
    while (m_udp->hasPendingDatagrams()) {
        if (m_udp->pendingDatagramSize() > MaxDatagramSize) {
            m_udp->readDatagram(nullptr, 0); // dropped unread
            continue;
        }
        const QNetworkDatagram datagram = m_udp->receiveDatagram(MaxDatagramSize);
        handleDatagram(datagram.data(), datagram.senderAddress());
    }
}

void ServerLink::handleDatagram(const QByteArray &datagram, const QHostAddress &sender)
{
    if (!m_cafe.serverHost.isEmpty() || m_state == State::Connected)
        return;
    if (isServerAnswer(datagram)) {
        if (m_state == State::Connecting)
            return; // an attempt is under way already
        bool isIPv4 = false;
        const QHostAddress address(sender.toIPv4Address(&isIPv4));
        const QByteArray dotted = (isIPv4 ? address : sender).toString().toLatin1();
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
        QHostAddress address;
        if (address.setAddress(QString::fromLatin1(field))) {
            sendRelayDatagram(address);
            continue;
        }
        if (m_pendingLookups >= MaxPendingLookups)
            continue; // too many names at once: this one is dropped
        ++m_pendingLookups;
        QHostInfo::lookupHost(QString::fromLocal8Bit(field), this, [this](const QHostInfo &info) {
            --m_pendingLookups;
            for (const QHostAddress &address : info.addresses()) {
                if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                    sendRelayDatagram(address);
                    return;
                }
            }
        });
    }
}

void ServerLink::sendRelayDatagram(const QHostAddress &host)
{
    // A failed send is dropped; the other hosts are still served.
    m_udp->writeDatagram(QByteArrayLiteral("&"), host, m_settings.port);
}
