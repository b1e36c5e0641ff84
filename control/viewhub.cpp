#include "control/viewhub.h"

#include "system/viewsocket.h"

#include <QLoggingCategory>

#include <algorithm>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcViews, "orbin.views", QtWarningMsg)

using ViewProtocol::Event;
using ViewProtocol::Update;

ViewHub::ViewHub(ViewServer &server, QObject *parent) : QObject(parent), m_server(server), m_daemonUid(::geteuid())
{
    connect(&m_server, &ViewServer::peerConnected, this, &ViewHub::addPeer);
}

void ViewHub::addPeer(ViewPeer *peer)
{
    if (peer->uid() == NoAccount
        || (peer->uid() != m_daemonUid && peer->uid() != m_greeterUid && peer->uid() != m_customerUid
            && !isGuard(peer))) {
        refuse(peer, "account " + QByteArray::number(peer->uid()) + " shows nothing of this PC");
        return;
    }
    qCDebug(lcViews) << "view connected: account" << peer->uid() << "process" << peer->pid();
    connect(peer, &ViewPeer::packetReceived, this, [this, peer](const QByteArray &packet) { takePacket(peer, packet); });
    if (!isGuard(peer)) {
        sendState(peer);
        if (showsSession(peer)) {
            for (const QByteArray &message : std::as_const(m_unseenMessages))
                peer->send(message);
            m_unseenMessages.clear();
        }
        return;
    }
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

void ViewHub::keepIfUnseen(Update kind, const QByteArray &text)
{
    const QList<ViewPeer *> peers = openPeers();
    if (std::any_of(peers.begin(), peers.end(), [this](const ViewPeer *peer) { return showsSession(peer); }))
        return;
    const auto packet = ViewProtocol::encode(kind, text.left(ViewProtocol::MaxArgumentSize));
    if (!packet || m_released)
        return;
    if (m_unseenMessages.size() >= MaxUnseenMessages)
        m_unseenMessages.removeFirst();
    m_unseenMessages.append(*packet);
}

bool ViewHub::isGuard(const ViewPeer *peer) const
{
    return m_guardUid != NoAccount && peer->uid() == m_guardUid;
}

QList<ViewPeer *> ViewHub::openPeers() const
{
    QList<ViewPeer *> peers = m_server.findChildren<ViewPeer *>(Qt::FindDirectChildrenOnly);
    // Only peers that were taken: a refused one is closed already.
    peers.removeIf([](const ViewPeer *peer) { return !peer->isOpen(); });
    return peers;
}

void ViewHub::sendLockState(ViewPeer *peer) const
{
    const auto packet = ViewProtocol::encode(m_released ? Update::Released : m_locked ? Update::Locked : Update::Unlocked);
    peer->send(*packet);
}

void ViewHub::orderGuard(Update kind, const QByteArray &argument)
{
    const auto packet = ViewProtocol::encode(kind, argument);
    if (!packet || !(kind == Update::Run || kind == Update::Browse || kind == Update::Reboot || kind == Update::PowerOff)) {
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
    if (m_waitingOrders.size() >= MaxWaitingOrders) {
        qCWarning(lcViews) << "no guard connected and" << MaxWaitingOrders << "orders waiting; dropped:" << *packet;
        return;
    }
    m_waitingOrders.append(*packet);
}

void ViewHub::release()
{
    m_released = true;
    m_locked = false;
    m_startOffered = false;
    m_passwordPanelOpen = false;
    for (ViewPeer *peer : openPeers()) {
        if (isGuard(peer))
            sendLockState(peer);
        else if (const auto packet = ViewProtocol::encode(Update::Unlocked))
            peer->send(*packet);
    }
}

void ViewHub::refuse(ViewPeer *peer, const QByteArray &reason)
{
    qCWarning(lcViews) << "view refused (account" << peer->uid() << "process" << peer->pid() << "):" << reason;
    if (const auto packet = ViewProtocol::encode(Update::Refused, reason.left(ViewProtocol::MaxArgumentSize)))
        peer->send(*packet);
    peer->close();
}

void ViewHub::takePacket(ViewPeer *peer, const QByteArray &packet)
{
    if (!peer->isOpen())
        return;
    const auto event = ViewProtocol::parseEvent(packet);
    if (!event) {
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

void ViewHub::sendState(ViewPeer *peer) const
{
    auto send = [peer](Update kind, const QByteArray &argument = {}) {
        if (const auto packet = ViewProtocol::encode(kind, argument))
            peer->send(*packet);
    };
    send(m_hostName.isEmpty() ? Update::Offline : Update::Host, m_hostName);
    if (m_cannotLock)
        send(Update::CannotLock);
    if (m_ready)
        send(Update::Ready);
    if (!m_background.isEmpty())
        send(Update::Background, m_background);
    send(Update::Look, lookName(m_look));
    send(Update::CafeName, m_cafeName);
    if (!m_logo.isEmpty())
        send(Update::Logo, m_logo);
    send(Update::Rows, rows());
    send(Update::LogoutButton, m_logoutEnabled ? "1" : "0");
    send(Update::WebLink, m_linkText);
    send(Update::Server, m_serverOffline ? "offline" : "online");
    if (m_time)
        send(Update::Time, *m_time);
    if (m_price)
        send(Update::Price, *m_price);
    if (m_limit)
        send(Update::Limit, *m_limit);
    send(Update::Start, m_startOffered ? "1" : "0");
    if (m_passwordPanelOpen)
        send(Update::Password, "open");
    if (!m_pause.isEmpty())
        send(Update::Pause, m_pause);
    // Last: a view shows itself once it knows what to show.
    send(m_locked ? Update::Locked : Update::Unlocked);
}

void ViewHub::tell(Update kind, const QByteArray &argument)
{
    const auto packet = ViewProtocol::encode(kind, argument);
    if (!packet || m_released)
        return;
    const bool lockState = kind == Update::Locked || kind == Update::Unlocked;
    for (ViewPeer *peer : openPeers()) {
        if (lockState || !isGuard(peer))
            peer->send(*packet);
    }
}

void ViewHub::tellText(Update kind, const QByteArray &text)
{
    tell(kind, text.left(ViewProtocol::MaxArgumentSize));
}

QByteArray ViewHub::rows() const
{
    return QByteArray(m_timeRow ? "1" : "0") + (m_priceRow ? "1" : "0") + (m_limitRow ? "1" : "0");
}

void ViewHub::showLocked()
{
    if (m_released)
        return;
    m_locked = true;
    tell(Update::Locked);
}

void ViewHub::hideUnlocked()
{
    m_locked = false;
    m_startOffered = false;
    m_passwordPanelOpen = false;
    tell(Update::Unlocked);
}

void ViewHub::showHostName(const QByteArray &name)
{
    m_hostName = name.isEmpty() ? QByteArrayLiteral("?") : name.left(255);
    tell(Update::Host, m_hostName);
}

void ViewHub::showOffline()
{
    m_hostName.clear();
    tell(Update::Offline);
}

void ViewHub::showCannotLockNotice()
{
    m_cannotLock = true;
    tell(Update::CannotLock);
}

void ViewHub::setStartOffered(bool offered)
{
    m_startOffered = offered;
    tell(Update::Start, offered ? "1" : "0");
}

void ViewHub::hideWaitPanel()
{
    m_ready = true;
    tell(Update::Ready);
}

void ViewHub::loadBackground(const QByteArray &fileName)
{
    m_background = fileName.left(ViewProtocol::MaxArgumentSize);
    if (!m_background.isEmpty())
        tell(Update::Background, m_background);
}

void ViewHub::showCafeName(const QByteArray &name)
{
    m_cafeName = name.left(ViewProtocol::MaxArgumentSize);
    tell(Update::CafeName, m_cafeName);
}

void ViewHub::setLook(Look look)
{
    m_look = look;
    tell(Update::Look, lookName(look));
}

void ViewHub::loadLogo(const QByteArray &fileName)
{
    m_logo = fileName.left(ViewProtocol::MaxArgumentSize);
    if (!m_logo.isEmpty())
        tell(Update::Logo, m_logo);
}

void ViewHub::openPasswordPanel()
{
    m_passwordPanelOpen = true;
    tell(Update::Password, "open");
}

void ViewHub::closePasswordPanel()
{
    m_passwordPanelOpen = false;
    tell(Update::Password, "close");
}

void ViewHub::rejectPassword()
{
    tell(Update::Password, "reject");
}

void ViewHub::showAttemptPause(qint64 secondsLeft)
{
    m_pause = QByteArray::number(std::clamp<qint64>(secondsLeft, 1, 999999));
    tell(Update::Pause, m_pause);
}

void ViewHub::endAttemptPause()
{
    m_pause.clear();
    tell(Update::Pause, "end");
}

void ViewHub::setTime(const QByteArray &text)
{
    m_time = text.left(ViewProtocol::MaxArgumentSize);
    tell(Update::Time, *m_time);
}

void ViewHub::setPrice(const QByteArray &text)
{
    m_price = text.left(ViewProtocol::MaxArgumentSize);
    tell(Update::Price, *m_price);
}

void ViewHub::showLimit(const QByteArray &text)
{
    m_limit = text.left(ViewProtocol::MaxArgumentSize);
    tell(Update::Limit, *m_limit);
}

void ViewHub::setServerOffline(bool offline)
{
    m_serverOffline = offline;
    tell(Update::Server, offline ? "offline" : "online");
}

void ViewHub::setTimeRowVisible(bool show)
{
    m_timeRow = show;
    tell(Update::Rows, rows());
}

void ViewHub::setPriceRowVisible(bool show)
{
    m_priceRow = show;
    tell(Update::Rows, rows());
}

void ViewHub::setLimitRowVisible(bool show)
{
    m_limitRow = show;
    tell(Update::Rows, rows());
}

void ViewHub::setLogoutEnabled(bool enabled)
{
    m_logoutEnabled = enabled;
    tell(Update::LogoutButton, enabled ? "1" : "0");
}

void ViewHub::setLinkText(const QByteArray &text)
{
    m_linkText = text.left(ViewProtocol::MaxArgumentSize);
    tell(Update::WebLink, m_linkText);
}

void ViewHub::openMessage(const QByteArray &text)
{
    ++m_messageCount;
    tellText(Update::Message, text);
    keepIfUnseen(Update::Message, text);
}

void ViewHub::addToNewest(const QByteArray &text)
{
    tellText(Update::MessageMore, text);
    keepIfUnseen(Update::MessageMore, text);
}

void ViewHub::closeAll()
{
    m_messageCount = 0;
    m_unseenMessages.clear();
    tell(Update::MessagesClosed);
}
