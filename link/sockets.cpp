/*
 * Wraps non-blocking POSIX sockets for the Qt event loop. Ipv4Address keeps an address in host
 * byte order, resolveHost and HostLookups turn names into addresses (on a thread of their own
 * unless the name is numeric), TcpConnection makes and runs one outgoing stream connection, and
 * UdpPort sends and receives IPv4 datagrams. Readiness comes from QSocketNotifier objects. The TCP
 * ones start disabled and are switched on only while an answer is awaited. A TCP failure is never
 * reported inside the call that met it: failLater queues the report, so bytes read before it are
 * handled first and a report for a socket since closed is dropped.
 */
#include "link/sockets.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

std::optional<Ipv4Address> Ipv4Address::fromText(const QByteArray &text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.constData(), &address) != 1)
        return std::nullopt;
    return Ipv4Address{ntohl(address.s_addr)};
}

QByteArray Ipv4Address::toText() const
{
    return QByteArray::number(value >> 24) + '.' + QByteArray::number((value >> 16) & 0xFF) + '.'
           + QByteArray::number((value >> 8) & 0xFF) + '.' + QByteArray::number(value & 0xFF);
}

namespace {
// Port and address go to network byte order; every other field stays zeroed.
sockaddr_in ipv4SocketAddress(Ipv4Address address, quint16 port)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(address.value);
    return socketAddress;
}

} // namespace

// Resolves a name to stream-socket addresses with getaddrinfo; an empty name counts as not found
// without any lookup. On failure the list is empty and, when asked for, error holds the text.
// Callers pass AI_NUMERICHOST in flags to accept only written-out addresses.
std::vector<SocketAddress> resolveHost(const QByteArray &name, quint16 port, QByteArray *error, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    std::vector<SocketAddress> addresses;
    const int status = name.isEmpty() ? EAI_NONAME
                                      : getaddrinfo(name.constData(), QByteArray::number(port).constData(), &hints, &found);
    if (status != 0) {
        if (error)
            *error = status == EAI_NONAME ? QByteArrayLiteral("Host not found") : QByteArray(gai_strerror(status));
        return addresses;
    }
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        // An entry too big for SocketAddress's storage is skipped rather than copied.
        if (entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    // Moves IPv4 entries to the front and keeps the order within each family; TcpConnection
    // connects to the first entry and the relay callback looks for the first AF_INET one, so both
    // prefer IPv4.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const SocketAddress &address) { return address.storage.ss_family == AF_INET; });
    return addresses;
}

namespace {

// Each caller of this enables the notifier only while it waits for that readiness.
QSocketNotifier *makeNotifier(int fd, QSocketNotifier::Type type, QObject *parent)
{
    auto *notifier = new QSocketNotifier(fd, type, parent);
    notifier->setEnabled(false);
    return notifier;
}

// Notifiers may be gone from under their own signal: freed when the event
// loop next runs.
void dropNotifier(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    // Disabled at once so that no further activation arrives before the deferred delete; the
    // caller's pointer is cleared so its later checks see no notifier.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}
} // namespace

// Maps an errno value to the text the link logs. 0, which failLater gets for an orderly close,
// reads as the peer closing; unlisted numbers fall back to strerror.
QByteArray socketErrorText(int errorNumber)
{
    switch (errorNumber) {
    case 0:
    case ECONNRESET:
    case EPIPE:
        return QByteArrayLiteral("The remote host closed the connection");
    case ECONNREFUSED:
        return QByteArrayLiteral("Connection refused");
    case ETIMEDOUT:
        return QByteArrayLiteral("Connection timed out");
    case EHOSTUNREACH:
        return QByteArrayLiteral("Host unreachable");
    case ENETUNREACH:
        return QByteArrayLiteral("Network unreachable");
    case EADDRINUSE:
        return QByteArrayLiteral("The bound address is already in use");
    case EADDRNOTAVAIL:
        return QByteArrayLiteral("The address is not available");
    case EACCES:
    case EPERM:
        return QByteArrayLiteral("Permission denied");
    default:
        return QByteArray(std::strerror(errorNumber));
    }
}

// Whether an answer is still wanted; checked and changed under the lock, so
// that no answer is posted to an owner that is going.
struct HostLookups::Pending
{
    std::mutex mutex;
    // Cleared by cancel. The lookup thread checks it under mutex before posting, and the queued
    // callbacks check it again on the owner's thread before calling done.
    bool wanted = true;

    void cancel()
    {
        const std::lock_guard lock(mutex);
        wanted = false;
    }
};

HostLookups::HostLookups(QObject *parent) : QObject(parent) {}

// Cancels every lookup still alive, so a detached thread that finishes later posts nothing. Once
// cancel holds the mutex, no thread can be between its check and its post.
HostLookups::~HostLookups()
{
    for (const std::weak_ptr<Pending> &entry : m_pending) {
        if (const std::shared_ptr<Pending> pending = entry.lock())
            pending->cancel();
    }
}

// Prunes expired entries, then keeps a weak reference to the new lookup and returns the shared
// Pending. The Pending lives while the returned pointer, the thread or a queued callback holds it.
// A numeric address is answered through a queued call too, so done runs from the event loop after
// the caller has returned and stored the result.
std::shared_ptr<HostLookups::Pending> HostLookups::lookUp(const QByteArray &name, quint16 port, Done done)
{
    std::erase_if(m_pending, [](const std::weak_ptr<Pending> &entry) { return entry.expired(); });
    auto pending = std::make_shared<Pending>();
    m_pending.push_back(pending);
    // An address written out needs no thread (nor the memory one costs).
    if (const std::vector<SocketAddress> addresses = resolveHost(name, port, nullptr, AI_NUMERICHOST); !addresses.empty()) {
        QMetaObject::invokeMethod(
            this,
            [pending, addresses, done = std::move(done)] {
                if (pending->wanted)
                    done(addresses);
            },
            Qt::QueuedConnection);
        return pending;
    }
    // The thread copies name, port and done. It uses this only to post to it, and it posts while
    // holding the lock, so the check of wanted and the post happen as one step against cancel.
    std::thread([this, pending, name, port, done = std::move(done)] {
        const std::vector<SocketAddress> addresses = resolveHost(name, port);
        const std::lock_guard lock(pending->mutex);
        if (!pending->wanted)
            return;
        // Queued to this object: dropped with it if it goes before it runs.
        QMetaObject::invokeMethod(
            this,
            [pending, addresses, done] {
                if (pending->wanted)
                    done(addresses);
            },
            Qt::QueuedConnection);
    }).detach();
    return pending;
}

int HostLookups::pendingCount() const
{
    // A lookup counts while anything still holds its Pending; a caller that drops the returned
    // pointer, as the relay does, leaves only the thread and the queued callback holding it.
    return int(std::count_if(m_pending.cbegin(), m_pending.cend(),
                             [](const std::weak_ptr<Pending> &entry) { return !entry.expired(); }));
}

TcpConnection::TcpConnection(QObject *parent) : QObject(parent) {}

TcpConnection::~TcpConnection()
{
    abort();
}

// Any earlier attempt or connection is dropped first. The callback runs from the event loop and
// either reports HostNotFound or connects to the first address, which is IPv4 when there is one.
void TcpConnection::connectToHost(const QByteArray &host, quint16 port)
{
    abort();
    m_lookup = m_lookups.lookUp(host, port, [this](const std::vector<SocketAddress> &addresses) {
        m_lookup.reset();
        if (addresses.empty()) {
            emit failed(Failure::HostNotFound, QByteArrayLiteral("Host not found"));
            return;
        }
        connectTo(addresses.front());
    });
}

// Returns the object to its unconnected state: cancels a lookup so its callback never runs,
// releases the notifiers, closes the descriptor and drops pending output. Clearing m_failing makes
// a failure report that is already queued find nothing to report.
void TcpConnection::abort()
{
    if (m_lookup) {
        m_lookup->cancel();
        m_lookup.reset();
    }
    dropNotifier(m_readNotifier);
    dropNotifier(m_writeNotifier);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_connected = false;
    m_failing = false;
    m_pendingWrite.clear();
}

void TcpConnection::connectTo(const SocketAddress &address)
{
    // Non-blocking so that connect returns at once; CLOEXEC keeps the descriptor out of child
    // processes. A failure here is queued like any other.
    m_fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        failLater(errno);
        return;
    }
    m_readNotifier = makeNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TcpConnection::readable);
    m_writeNotifier = makeNotifier(m_fd, QSocketNotifier::Write, this);
    // The write notifier serves two phases. Before m_connected it signals that the connect has
    // completed; after it, it signals that buffered output can go on.
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] {
        if (m_connected)
            flushPending();
        else
            connectionFinished();
    });
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length) == 0
        || errno == EINPROGRESS) {
        // Finished or not, the answer is taken when the socket is writable.
        m_writeNotifier->setEnabled(true);
        return;
    }
    failLater(errno);
}

// SO_ERROR gives the outcome of the non-blocking connect. 0 means the connection stands and
// reading can start; anything else, e.g. ECONNREFUSED, becomes a queued failure.
void TcpConnection::connectionFinished()
{
    // Disabled first so that it does not keep firing; flushPending enables it again only when a
    // send would block.
    m_writeNotifier->setEnabled(false);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        failLater(error);
        return;
    }
    m_connected = true;
    m_readNotifier->setEnabled(true);
    emit connected();
}

void TcpConnection::readable()
{
    // Off while the reader runs: one that opens an event loop of its own
    // must not be called again for the same bytes.
    QSocketNotifier *notifier = m_readNotifier;
    if (!notifier)
        return;
    notifier->setEnabled(false);
    emit readyRead();
    // Re-enabled only if it is still the current notifier and no failure is pending. A reader that
    // called abort or met the end of the stream leaves reading off.
    if (notifier == m_readNotifier && !m_failing)
        notifier->setEnabled(true);
}

// One recv of at most maxSize bytes. The result is empty when no data waits, at the end of the
// stream or on error, and the last two also queue a failure, so callers read until empty and hear
// of the close from the event loop.
QByteArray TcpConnection::read(qsizetype maxSize)
{
    if (!m_connected || m_failing || maxSize <= 0)
        return QByteArray();
    QByteArray bytes(maxSize, Qt::Uninitialized);
    const ssize_t received = ::recv(m_fd, bytes.data(), size_t(maxSize), 0);
    if (received > 0) {
        bytes.truncate(received);
        return bytes;
    }
    // recv returns 0 only on an orderly close; failLater(0) reads as the remote host closing.
    if (received == 0)
        failLater(0); // the server closed its end
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        failLater(errno);
    return QByteArray();
}

// Appends to the pending output and tries to send it now. While output already waits, bytes that
// would take it past MaxPendingWrite are dropped whole; a write into an empty buffer is always
// taken, however big.
void TcpConnection::write(const QByteArray &bytes)
{
    if (!m_connected || m_failing)
        return;
    if (!m_pendingWrite.isEmpty() && m_pendingWrite.size() + bytes.size() > MaxPendingWrite)
        return;
    m_pendingWrite += bytes;
    flushPending();
}

// Sends until the buffer is empty or the kernel would block. On a block the write notifier is
// armed to go on later; on an error the connection fails. A partial send removes only what went
// out, so one line can leave in several pieces.
void TcpConnection::flushPending()
{
    while (!m_pendingWrite.isEmpty()) {
        // MSG_NOSIGNAL keeps a send on a closed connection from raising SIGPIPE; the send fails
        // with EPIPE instead.
        const ssize_t sent = ::send(m_fd, m_pendingWrite.constData(), size_t(m_pendingWrite.size()), MSG_NOSIGNAL);
        if (sent > 0) {
            m_pendingWrite.remove(0, sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        failLater(sent < 0 ? errno : 0);
        return;
    }
    m_writeNotifier->setEnabled(false);
}

// Reported from the event loop, after what was read before it is handled.
void TcpConnection::failLater(int errorNumber)
{
    // Only the first failure counts; any later one while it is queued is ignored.
    if (m_failing)
        return;
    m_failing = true;
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    // The descriptor is remembered so that the queued lambda can check m_failing and m_fd again
    // when it runs, and a report made before abort is dropped.
    const int socket = m_fd;
    QMetaObject::invokeMethod(
        this,
        [this, socket, errorNumber] {
            if (m_failing && m_fd == socket)
                emit failed(Failure::Other, socketErrorText(errorNumber));
        },
        Qt::QueuedConnection);
}

UdpPort::UdpPort(QObject *parent) : QObject(parent) {}

UdpPort::~UdpPort()
{
    close();
}

// Opens the IPv4 datagram socket when first needed and keeps it. Broadcast is allowed so that the
// discovery search can go to the broadcast address, and the read notifier is enabled from the
// start, unlike the TCP ones.
bool UdpPort::open()
{
    if (m_fd >= 0)
        return true;
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &UdpPort::readyRead);
    return true;
}

void UdpPort::close()
{
    dropNotifier(m_readNotifier);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void UdpPort::bind(Ipv4Address address, quint16 port)
{
    // A socket already used by send has a port the system chose, so binding starts from a fresh
    // socket; on failure the socket is closed again, and localPort then gives 0.
    close();
    if (!open())
        throw std::runtime_error(socketErrorText(errno).toStdString());
    // No SO_REUSEADDR: a port another program holds is not shared.
    const sockaddr_in socketAddress = ipv4SocketAddress(address, port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&socketAddress), sizeof socketAddress) != 0) {
        const int error = errno;
        close();
        // EACCES from bind gets its own text rather than socketErrorText's general one.
        throw std::runtime_error(error == EACCES ? "The address is protected"
                                                 : socketErrorText(error).toStdString());
    }
}

// 0 when there is no socket, no port is bound yet or the query fails; isListening compares the
// result with the configured port.
quint16 UdpPort::localPort() const
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0
        || bound.sin_family != AF_INET)
        return 0;
    return ntohs(bound.sin_port);
}

// Opens the socket if needed and binds nothing, so the system picks the source port on the first
// sendto. True only when the system took the whole datagram, which says nothing of its arrival.
bool UdpPort::send(const QByteArray &datagram, Ipv4Address to, quint16 port)
{
    if (!open())
        return false;
    const sockaddr_in socketAddress = ipv4SocketAddress(to, port);
    return ::sendto(m_fd, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr *>(&socketAddress), sizeof socketAddress)
           == datagram.size();
}

// One datagram, or nothing when none waits or the socket is closed. Up to 16 errors that the
// system reports for earlier sends are skipped in one call before it gives up.
std::optional<UdpPort::Datagram> UdpPort::receive(qsizetype maxSize)
{
    if (m_fd < 0)
        return std::nullopt;
    QByteArray bytes(maxSize, Qt::Uninitialized);
    for (int attempt = 0; attempt < 16; ++attempt) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // With MSG_TRUNC the whole datagram's size comes back, however
        // little of it fits.
        const ssize_t size = ::recvfrom(m_fd, bytes.data(), size_t(maxSize), MSG_TRUNC,
                                        reinterpret_cast<sockaddr *>(&from), &length);
        if (size < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::nullopt;
            continue; // an error the system reported for an earlier send
        }
        Datagram datagram;
        datagram.sender = Ipv4Address{ntohl(from.sin_addr.s_addr)};
        // A datagram bigger than maxSize comes back flagged and without data, e.g. 9000 bytes
        // against 8192; recvfrom has already taken it off the socket.
        if (size > maxSize) {
            datagram.tooLarge = true;
            return datagram;
        }
        bytes.truncate(size);
        datagram.data = bytes;
        return datagram;
    }
    return std::nullopt;
}
