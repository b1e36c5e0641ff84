#include "system/viewsocket.h"

#include "system/viewprotocol.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Packets read in one turn of the event loop, at the most: a peer that
// floods the line cannot hold the daemon.
constexpr int PacketsPerTurn = 64;

QByteArray systemError(const char *what, int error = errno)
{
    return QByteArray(what) + ": " + std::strerror(error);
}

bool socketAddress(const QByteArray &path, sockaddr_un &address, QByteArray &error)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path || path.contains('\0')) {
        error = "not a socket path: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

} // namespace

ViewPeer *ViewPeer::connectTo(const QByteArray &path, uid_t listenerUid, QByteArray &error, QObject *parent)
{
    sockaddr_un address;
    if (!socketAddress(path, address, error))
        return nullptr;
    const int descriptor = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        error = systemError("socket");
        return nullptr;
    }
    // A local connect never waits for the other end's accept: it succeeds
    // or fails at once (EAGAIN when the listener's queue is full).
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = systemError(path.constData());
        ::close(descriptor);
        return nullptr;
    }
    auto *peer = new ViewPeer(descriptor, parent);
    if (peer->uid() != listenerUid) {
        error = path + " is held by account " + QByteArray::number(peer->uid()) + ", not "
                + QByteArray::number(listenerUid);
        delete peer;
        return nullptr;
    }
    return peer;
}

ViewPeer::ViewPeer(int descriptor, QObject *parent) : QObject(parent), m_descriptor(descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        m_uid = credentials.uid;
        m_pid = credentials.pid;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    m_notifier = new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ViewPeer::readPackets);
}

ViewPeer::~ViewPeer()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

bool ViewPeer::send(const QByteArray &packet)
{
    if (m_descriptor < 0)
        return false;
    ssize_t sent;
    do {
        sent = ::send(m_descriptor, packet.constData(), size_t(packet.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0)
        return true;
    close();
    return false;
}

void ViewPeer::close()
{
    if (m_descriptor < 0)
        return;
    m_notifier->setEnabled(false);
    ::close(m_descriptor);
    m_descriptor = -1;
    // Never from within a caller that still uses this peer.
    QTimer::singleShot(0, this, [this] {
        if (!m_closedSent) {
            m_closedSent = true;
            emit closed();
        }
    });
}

void ViewPeer::readPackets()
{
    QByteArray buffer(ViewProtocol::MaxPacketSize + 1, Qt::Uninitialized);
    for (int count = 0; count < PacketsPerTurn && m_descriptor >= 0; ++count) {
        // MSG_TRUNC: the packet's whole length, even of a longer one, whose
        // rest the kernel drops.
        const ssize_t received = ::recv(m_descriptor, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT | MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                close();
            return;
        }
        // End of file; an empty packet is no message of the protocol either.
        if (received == 0) {
            close();
            return;
        }
        emit packetReceived(buffer.left(qsizetype(std::min<ssize_t>(received, buffer.size()))));
    }
}

ViewServer::ViewServer(QObject *parent) : QObject(parent) {}

ViewServer::~ViewServer()
{
    if (m_descriptor < 0)
        return;
    ::close(m_descriptor);
    // Only the socket this server made: another run may own the path now.
    struct stat status;
    if (::lstat(m_path.constData(), &status) == 0 && S_ISSOCK(status.st_mode))
        ::unlink(m_path.constData());
}

bool ViewServer::listen(const QByteArray &path, QByteArray &error)
{
    sockaddr_un address;
    if (m_descriptor >= 0 || !socketAddress(path, address, error))
        return false;
    struct stat status;
    if (::lstat(path.constData(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.constData());
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        error = systemError("socket");
        return false;
    }
    // Made with every right, so that every account can connect; who may do
    // what is the daemon's decision, by the peer's account.
    const mode_t mask = ::umask(0);
    const int bound = ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int bindError = errno;
    ::umask(mask);
    if (bound != 0 || ::listen(descriptor, MaxPeers) != 0) {
        error = systemError(path.constData(), bound != 0 ? bindError : errno);
        ::close(descriptor);
        return false;
    }
    m_descriptor = descriptor;
    m_path = path;
    m_notifier = new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ViewServer::acceptPeers);
    return true;
}

int ViewServer::peerCount() const
{
    return int(findChildren<ViewPeer *>(Qt::FindDirectChildrenOnly).size());
}

void ViewServer::acceptPeers()
{
    for (;;) {
        const int descriptor = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (peerCount() >= MaxPeers) {
            ::close(descriptor);
            continue;
        }
        auto *peer = new ViewPeer(descriptor, this);
        connect(peer, &ViewPeer::closed, peer, &QObject::deleteLater);
        emit peerConnected(peer);
    }
}
