#pragma once

#include <QByteArray>
#include <QObject>

#include <sys/types.h>

class QSocketNotifier;

// The sockets of the line between the daemon and its views (see
// viewprotocol.h): plain SOCK_SEQPACKET sockets of the system, watched by the
// event loop, never blocking it.

// One end of the line: a connected socket, and who is at the other end.
class ViewPeer : public QObject
{
    Q_OBJECT

public:
    // Connects to the listener at `path` and checks that it runs as
    // `listenerUid`; null, with the reason in `error`, when nothing listens
    // there or someone else does.
    static ViewPeer *connectTo(const QByteArray &path, uid_t listenerUid, QByteArray &error,
                               QObject *parent = nullptr);

    // Takes over a connected packet socket.
    explicit ViewPeer(int descriptor, QObject *parent = nullptr);
    ~ViewPeer() override;

    // The account and process at the other end, as the kernel saw them when
    // the connection was made.
    uid_t uid() const { return m_uid; }
    pid_t pid() const { return m_pid; }
    bool isOpen() const { return m_descriptor >= 0; }

    // Sends one packet without waiting. A peer that lets its queue fill up
    // reads nothing: it is closed, and sees everything again when it comes
    // back. False when the packet was not sent.
    bool send(const QByteArray &packet);
    // Closes the socket; closed() follows from the event loop.
    void close();

signals:
    // One packet, in order. A packet longer than the protocol's longest comes
    // cut to one byte more than that, so that it is never taken for a message.
    void packetReceived(const QByteArray &packet);
    // The other end went away, or close() was called; nothing comes after.
    void closed();

private:
    void readPackets();

    int m_descriptor;
    uid_t m_uid = uid_t(-1);
    pid_t m_pid = 0;
    QSocketNotifier *m_notifier = nullptr;
    bool m_closedSent = false;
};

// The daemon's listening socket.
class ViewServer : public QObject
{
    Q_OBJECT

public:
    // Connected peers at the most; one more is closed at once.
    static constexpr int MaxPeers = 16;

    explicit ViewServer(QObject *parent = nullptr);
    ~ViewServer() override;

    // Listens at `path`, which every account may connect to (the daemon
    // checks each peer itself). A socket left there by an earlier run is
    // replaced; anything else at the path is not, and makes this fail.
    bool listen(const QByteArray &path, QByteArray &error);
    int peerCount() const;

signals:
    // A new peer, a child of the server until it closes; it is deleted from
    // the event loop after its closed().
    void peerConnected(ViewPeer *peer);

private:
    void acceptPeers();

    int m_descriptor = -1;
    QByteArray m_path;
    QSocketNotifier *m_notifier = nullptr;
};
