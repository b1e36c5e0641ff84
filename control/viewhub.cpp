/*
 * Keeps one ViewState record for all connected views and routes it by the peer's account. addPeer
 * takes or refuses each ViewPeer that ViewServer announces: a view is sent the fields its account
 * draws, and a guard is sent the lock state and any orders waiting for it. Setters change m_state
 * and call publish, which sends each view only the changed fields it draws, and sends each guard
 * the lock state when locked changed. takePacket turns a view's events into signals when its
 * account may send them, and refuses the peer otherwise. After release, publish, tellViews and
 * showLocked send nothing more.
 */
#include "control/viewhub.h"

#include "system/viewsocket.h"

#include <QLoggingCategory>

#include <algorithm>
#include <unistd.h>

// With QtWarningMsg as the threshold, debug lines such as each accepted connection are logged only
// when the orbin.views category is enabled.
Q_LOGGING_CATEGORY(lcViews, "orbin.views", QtWarningMsg)

using ViewProtocol::Event;
using ViewProtocol::Order;
using ViewProtocol::Placement;

// The daemon's account defaults to this process's effective uid. The other accounts start as
// NoAccount, so until they are set only peers of the daemon's own account are taken.
ViewHub::ViewHub(ViewServer &server, QObject *parent) : QObject(parent), m_server(server), m_daemonUid(::geteuid())
{
    connect(&m_server, &ViewServer::peerConnected, this, &ViewHub::addPeer);
}

void ViewHub::addPeer(ViewPeer *peer)
{
    // A peer with no known account is refused before any comparison, so a greeter or customer
    // field still at NoAccount can never match it.
    if (peer->uid() == NoAccount
        || (peer->uid() != m_daemonUid && peer->uid() != m_greeterUid && peer->uid() != m_customerUid
            && !isGuard(peer))) {
        refuse(peer, "account " + QByteArray::number(peer->uid()) + " shows nothing of this PC");
        return;
    }
    qCDebug(lcViews) << "view connected: account" << peer->uid() << "process" << peer->pid();
    connect(peer, &ViewPeer::packetReceived, this, [this, peer](const QByteArray &packet) { takePacket(peer, packet); });
    if (!isGuard(peer)) {
        // A view gets every field its account draws, not only the set ones. When encodeState
        // yields nothing, no record is sent.
        if (const auto record = ViewProtocol::encodeState(m_state, drawnBy(peer)))
            peer->send(*record);
        // A greeter-only view gets no kept messages. The list is emptied after the first session
        // view, so each kept message is delivered once.
        if (showsSession(peer)) {
            for (const QByteArray &message : std::as_const(m_unseenMessages))
                peer->send(message);
            m_unseenMessages.clear();
        }
        return;
    }
    // A guard gets the current lock state first, then the waiting orders in the order they were
    // given.
    sendLockState(peer);
    for (const QByteArray &order : std::as_const(m_waitingOrders))
        peer->send(order);
    m_waitingOrders.clear();
}

// The customer's account shows the session; the daemon's own may show
// everything (one program, without a display manager).
bool ViewHub::showsSession(const ViewPeer *peer) const
{
    return !isGuard(peer) && (peer->uid() == m_customerUid || peer->uid() == m_daemonUid);
}

ViewRecord::Fields ViewHub::drawnBy(const ViewPeer *peer) const
{
    // For example, with greeter 120 and customer 1001, a peer of 1001 draws only SessionView, and
    // a peer of the daemon's account draws both.
    const bool own = peer->uid() == m_daemonUid;
    unsigned views = 0;
    if (own || peer->uid() == m_greeterUid)
        views |= ViewRecord::LockView;
    if (own || peer->uid() == m_customerUid)
        views |= ViewRecord::SessionView;
    return Fields::drawnBy(views);
}

bool ViewHub::isGuard(const ViewPeer *peer) const
{
    // Checking m_guardUid against NoAccount keeps an unset guard from matching anyone.
    return m_guardUid != NoAccount && peer->uid() == m_guardUid;
}

QList<ViewPeer *> ViewHub::openPeers() const
{
    // Peers are found as the server's direct ViewPeer children, not kept in a list of this class.
    QList<ViewPeer *> peers = m_server.findChildren<ViewPeer *>(Qt::FindDirectChildrenOnly);
    // Only peers that were taken: a refused one is closed already.
    peers.removeIf([](const ViewPeer *peer) { return !peer->isOpen(); });
    return peers;
}

void ViewHub::sendLockState(ViewPeer *peer) const
{
    // Released takes precedence over the lock flag, so a released guard is never told Locked
    // again.
    const auto packet = ViewProtocol::encode(m_released ? Order::Released : m_state.locked ? Order::Locked : Order::Unlocked);
    peer->send(*packet);
}

void ViewHub::orderGuard(Order kind, const QByteArray &argument)
{
    const auto packet = ViewProtocol::encode(kind, argument);
    // Only the four machine orders go to a guard. An order that fails to encode, or any other
    // kind, is logged with at most 40 bytes of its argument.
    if (!packet || !(kind == Order::Run || kind == Order::Browse || kind == Order::Reboot || kind == Order::PowerOff)) {
        qCWarning(lcViews) << "not an order for the guard:" << int(kind) << argument.left(40);
        return;
    }
    bool sent = false;
    for (ViewPeer *peer : openPeers()) {
        if (isGuard(peer))
            sent = peer->send(*packet) || sent;
    }
    if (sent)
        return;
    // When the queue is full, the newest order is dropped and the older ones are kept.
    if (m_waitingOrders.size() >= MaxWaitingOrders) {
        qCWarning(lcViews) << "no guard connected and" << MaxWaitingOrders << "orders waiting; dropped:" << *packet;
        return;
    }
    m_waitingOrders.append(*packet);
}

void ViewHub::release()
{
    // A second release changes nothing and sends nothing.
    if (m_released)
        return;
    m_released = true;
    m_state.locked = false;
    m_state.startOffered = false;
    m_state.passwordPanel = false;
    // This is the last state update the views get, because publish returns early once m_released
    // is set. Each view gets only those of the three fields it draws.
    const Fields unlocked = Fields::of(&ViewState::locked, &ViewState::startOffered, &ViewState::passwordPanel);
    for (ViewPeer *peer : openPeers()) {
        if (isGuard(peer))
            sendLockState(peer);
        else if (const auto record = ViewProtocol::encodeState(m_state, unlocked & drawnBy(peer)))
            peer->send(*record);
    }
}

void ViewHub::refuse(ViewPeer *peer, const QByteArray &reason)
{
    qCWarning(lcViews) << "view refused (account" << peer->uid() << "process" << peer->pid() << "):" << reason;
    // The reason is cut to the size an argument can carry. The peer is told the reason when it
    // encodes, and is closed either way.
    if (const auto packet = ViewProtocol::encode(Order::Refused, reason.left(ViewProtocol::MaxArgumentSize)))
        peer->send(*packet);
    peer->close();
}

void ViewHub::takePacket(ViewPeer *peer, const QByteArray &packet)
{
    // Packets that reach a peer already closed, such as one refused earlier, are dropped.
    if (!peer->isOpen())
        return;
    const auto event = ViewProtocol::parseEvent(packet);
    if (!event) {
        // toPercentEncoding(" ") leaves spaces as they are and escapes other unusual bytes, so the
        // logged packet stays readable.
        refuse(peer, "not a message: " + packet.left(40).toPercentEncoding(" "));
        return;
    }
    if (isGuard(peer)) {
        refuse(peer, "the guard is told, it tells nothing: " + packet.left(40).toPercentEncoding(" "));
        return;
    }
    const bool own = peer->uid() == m_daemonUid;
    const bool greeter = own || peer->uid() == m_greeterUid;
    const bool customer = own || peer->uid() == m_customerUid;
    const QString argument = QString::fromUtf8(event->argument);
    // An allowed event returns inside its case. A disallowed one breaks out to the refusal below,
    // and so does any kind the switch does not list.
    switch (event->kind) {
    case Event::Start:
    case Event::PasswordKey:
    case Event::Password:
        if (!greeter)
            break;
        if (event->kind == Event::Start)
            emit startClicked();
        else if (event->kind == Event::PasswordKey)
            emit passwordShortcutPressed();
        else
            emit passwordEntered(argument);
        return;
    case Event::Logout:
    case Event::Open:
        if (!customer)
            break;
        if (event->kind == Event::Logout)
            emit logoutClicked();
        else
            emit webLinkClicked(argument);
        return;
    }
    refuse(peer, "not the lock screen's or the session's: " + packet.left(40).toPercentEncoding(" "));
}

void ViewHub::publish(Fields fields)
{
    if (m_released)
        return;
    for (ViewPeer *peer : openPeers()) {
        if (isGuard(peer)) {
            if (fields.contains(&ViewState::locked))
                sendLockState(peer);
            continue;
        }
        // A view is sent nothing when none of the changed fields is one it draws.
        const Fields drawn = fields & drawnBy(peer);
        if (drawn.isEmpty())
            continue;
        if (const auto record = ViewProtocol::encodeState(m_state, drawn))
            peer->send(*record);
    }
}

void ViewHub::tellViews(const ViewProtocol::ToView &message)
{
    const auto packet = ViewProtocol::encode(message);
    if (!packet || m_released)
        return;
    for (ViewPeer *peer : openPeers()) {
        if (!isGuard(peer))
            peer->send(*packet);
    }
}

void ViewHub::setFileName(QByteArray ViewState::*member, const QByteArray &fileName)
{
    // A name over the field's bound is replaced by an empty one rather than cut, so a view never
    // loads a different file.
    if (fileName.size() > ViewRecord::bound(member)) {
        qCWarning(lcViews) << "a file name longer than" << ViewRecord::bound(member) << "bytes is not passed on:"
                           << fileName.left(80);
        set(member, QByteArray());
        return;
    }
    set(member, fileName);
}

void ViewHub::showLocked()
{
    if (!m_released)
        set(&ViewState::locked, true);
}

void ViewHub::hideUnlocked()
{
    m_state.locked = false;
    m_state.startOffered = false;
    m_state.passwordPanel = false;
    publish(Fields::of(&ViewState::locked, &ViewState::startOffered, &ViewState::passwordPanel));
}

void ViewHub::showHostName(const QByteArray &name)
{
    // An empty host name shows as "?", while showOffline clears the field entirely.
    setText(&ViewState::host, name.isEmpty() ? QByteArrayLiteral("?") : name);
}

void ViewHub::rejectPassword()
{
    tellViews(ViewProtocol::WrongPassword{});
}

// secondsLeft is clamped to at least 1. A running pause therefore never shows 0, which
// endAttemptPause uses for no pause. For example, 0 shows as 1.
void ViewHub::showAttemptPause(qint64 secondsLeft)
{
    set(&ViewState::pauseSeconds, int(std::clamp<qint64>(secondsLeft, 1, ViewRecord::bound(&ViewState::pauseSeconds))));
}

void ViewHub::showMessage(Placement placement, const QByteArray &text)
{
    const ViewProtocol::ShownMessage message{placement, text.left(ViewProtocol::MaxArgumentSize)};
    tellViews(message);
    // Kept for the first view of the session, when none is connected.
    const QList<ViewPeer *> peers = openPeers();
    // A copy is kept only when no session view is open and the hub is not released. Past
    // MaxUnseenMessages, the oldest kept one is dropped.
    if (m_released || std::any_of(peers.begin(), peers.end(), [this](const ViewPeer *peer) { return showsSession(peer); }))
        return;
    if (m_unseenMessages.size() >= MaxUnseenMessages)
        m_unseenMessages.removeFirst();
    m_unseenMessages.append(*ViewProtocol::encode(message));
}

void ViewHub::openMessage(const QByteArray &text)
{
    // Only new windows raise the count; addToNewest leaves it unchanged.
    ++m_messageCount;
    showMessage(Placement::NewWindow, text);
}

void ViewHub::addToNewest(const QByteArray &text)
{
    showMessage(Placement::Newest, text);
}

void ViewHub::closeAll()
{
    // Closing every message also forgets the unseen ones, so a later session view is not sent
    // them.
    m_messageCount = 0;
    m_unseenMessages.clear();
    tellViews(ViewProtocol::MessagesClosed{});
}
