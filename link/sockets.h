#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

class QSocketNotifier;

// The link's sockets: plain non-blocking sockets of the system, watched by
// the event loop. They do what the link needs and no more, which keeps a
// networking library (and what it loads) out of the client.

// An IPv4 address, in host byte order.
struct Ipv4Address
{
    quint32 value = 0;

    static constexpr quint32 Any = INADDR_ANY;
    static constexpr quint32 Broadcast = INADDR_BROADCAST;
    static constexpr quint32 LocalHost = INADDR_LOOPBACK;

    // Dotted form only ("10.0.0.7"); nothing else is an address.
    static std::optional<Ipv4Address> fromText(const QByteArray &text);
    QByteArray toText() const;
    friend bool operator==(Ipv4Address, Ipv4Address) = default;
};

// A socket address the system can connect to: IPv4 or IPv6.
struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Name look-ups, each on a thread of its own so that a slow name server never
// holds up the event loop. An answer comes on the owner's thread; none comes
// once the owner is destroyed.
class HostLookups : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(const std::vector<SocketAddress> &addresses)>;
    struct Pending;

    explicit HostLookups(QObject *parent = nullptr);
    ~HostLookups() override;

    // The addresses of `name` for TCP or UDP to `port`, IPv4 first; none when
    // it is not found. A dotted or IPv6 address is answered without a look-up,
    // but never at once either. The returned handle ends the wait when reset
    // (`done` is then not called).
    std::shared_ptr<Pending> lookUp(const QByteArray &name, quint16 port, Done done);
    int pendingCount() const;

private:
    std::vector<std::weak_ptr<Pending>> m_pending;
};

// One TCP connection. connected() or failed() follows connectToHost, never
// within the call. Received bytes wait in the system until read.
class TcpConnection : public QObject
{
    Q_OBJECT

public:
    enum class Failure { HostNotFound, Other };

    // Bytes written and not yet taken by the system, at the most: while that
    // many wait, more are dropped, as on a broken connection.
    static constexpr qsizetype MaxPendingWrite = 64 * 1024;

    explicit TcpConnection(QObject *parent = nullptr);
    ~TcpConnection() override;

    void connectToHost(const QByteArray &host, quint16 port);
    // Closes at once, without a signal.
    void abort();
    bool isConnected() const { return m_connected; }

    // Up to `maxSize` bytes that have come; empty when none have. The end of
    // the connection, or an error, is reported by failed() after it is read.
    QByteArray read(qsizetype maxSize);
    void write(const QByteArray &bytes);

signals:
    void connected();
    void readyRead();
    // The connection could not be made or has ended; `error` says why in
    // the words the log has always used ("Connection refused").
    void failed(TcpConnection::Failure failure, const QByteArray &error);

private:
    void connectTo(const SocketAddress &address);
    void connectionFinished();
    void readable();
    void flushPending();
    void failLater(int errorNumber);

    HostLookups m_lookups;
    std::shared_ptr<HostLookups::Pending> m_lookup;
    int m_fd = -1;
    bool m_connected = false;
    bool m_failing = false;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_pendingWrite;
};

// A UDP socket: bound to a port to hear the server, or bound by the system
// to any port when a datagram is sent before that.
class UdpPort : public QObject
{
    Q_OBJECT

public:
    explicit UdpPort(QObject *parent = nullptr);
    ~UdpPort() override;

    // Throws std::runtime_error, with why, when the port cannot be had.
    void bind(Ipv4Address address, quint16 port);
    void close();
    // The port it is bound to; 0 when it is not.
    quint16 localPort() const;

    // False when the system refused it (no network yet, for instance).
    bool send(const QByteArray &datagram, Ipv4Address to, quint16 port);

    // The next datagram that has come and its sender, or nothing when none
    // has; one larger than `maxSize` is dropped unread and reported empty
    // with its sender.
    struct Datagram
    {
        QByteArray data;
        Ipv4Address sender;
        bool tooLarge = false;
    };
    std::optional<Datagram> receive(qsizetype maxSize);

signals:
    void readyRead();

private:
    bool open();

    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
};

// The addresses of `name` (or of a dotted or IPv6 address), IPv4 first; none,
// and why in `error`, when it is not found. Blocks while the name is looked
// up; with AI_NUMERICHOST in `flags`, only an address written out is taken.
std::vector<SocketAddress> resolveHost(const QByteArray &name, quint16 port, QByteArray *error = nullptr,
                                       int flags = 0);

// What a socket error is called in the log.
QByteArray socketErrorText(int errorNumber);
