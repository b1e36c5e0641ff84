#pragma once

#include "link/dispatcher.h"
#include "link/linkprotocol.h"
#include "link/sockets.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

struct CafeState;

// What the windows may say to the server.
class ServerSender
{
public:
    virtual ~ServerSender() = default;
    // Sends "command argument" as one coded line. Never fails to its caller:
    // while the link is down the line is dropped.
    virtual void sendToServer(const QByteArray &command, const QByteArray &argument) = 0;
};

// Timings and port of the link; the program uses the defaults, tests shorten
// them.
struct LinkSettings
{
    int tickMs = 5000;             // the link step: keep-alive, search or connect
    int connectTimeoutMs = 120000;
    quint16 port = LinkPort;          // TCP on the server, UDP here and for the broadcast
    Ipv4Address listenAddress{Ipv4Address::Any};
    Ipv4Address broadcastAddress{Ipv4Address::Broadcast};
};

// The link to the café server: discovery over UDP, one TCP connection with its
// key agreement, and the dispatch of every line the server sends. It reports
// what happened (its state, each command of the server) and decides nothing
// about the windows: the session controller takes its signals.
//
// The link step runs on every tick of stepTimer. Connected, it sends the
// keep-alive; with no host known, it broadcasts a search; with a host known,
// it connects. Sockets are asynchronous on the user-interface thread: while a
// connection is being made or is up, ticks go on, and a tick or a server
// answer during a connection attempt starts nothing new. Received lines are
// performed one at a time, in order, including those that arrived just before
// the server closed the connection.
class ServerLink : public QObject, public ServerSender
{
    Q_OBJECT

public:
    enum class State { Searching, HostKnown, Connecting, Connected };
    Q_ENUM(State)

    // A relay request serves this many hosts at the most, and no more name
    // look-ups than this wait at once; bigger datagrams are ignored.
    static constexpr int MaxRelayHosts = 64;
    static constexpr int MaxPendingLookups = 64;
    static constexpr qint64 MaxDatagramSize = 8192;

    // Reads the configured server (serverHost) from `state`.
    explicit ServerLink(const CafeState &state, const LinkSettings &settings = {},
                        QObject *parent = nullptr);
    ~ServerLink() override;

    // Starts the link step's timer.
    void start();

    State state() const { return m_state; }
    QByteArray host() const { return m_host; }
    void setHost(const QByteArray &host);
    // The name this machine announces to the server ("NAME").
    static QByteArray hostName();

    void sendToServer(const QByteArray &command, const QByteArray &argument) override;

    // Binds the UDP listener on every local address. Throws when the port
    // cannot be had.
    void startListening();
    bool isListening() const;

    // Drops the TCP connection, if any, and runs the disconnected steps.
    void disconnectFromServer();

    QTimer *stepTimer;

public slots:
    void step();

signals:
    void stateChanged(ServerLink::State state);
    // One command of the server, in the order the lines came; `argument` is
    // what followed the word (empty for commands that take none).
    void commandReceived(Server::Command command, const QByteArray &argument);

private:
    void setState(State state);
    void tcpConnected();
    void tcpDisconnected();
    void tcpFailed(TcpConnection::Failure failure, const QByteArray &error);
    void readLines();
    void dispatchLine(const QByteArray &message);
    void endLink(const QByteArray &error);
    QByteArray serverAddress() const; // host:port, for the log
    void udpReadyRead();
    void handleDatagram(const QByteArray &datagram, Ipv4Address sender);
    void serveRelayRequest(const QByteArray &request);
    void sendRelayDatagram(Ipv4Address host);

    const CafeState &m_cafe;
    LinkSettings m_settings;
    State m_state = State::Searching;
    QByteArray m_host;
    TcpConnection *m_tcp;
    UdpPort *m_udp;
    HostLookups *m_relayLookups;
    QTimer m_connectTimer;
    LinkProtocol m_protocol; // the current connection's
    bool m_reading = false;
    // The last failed attempt's entry in the log: the same failure again is
    // not written again until the link has been up.
    QByteArray m_loggedFailure;
};
