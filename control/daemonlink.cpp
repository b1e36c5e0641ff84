#include "control/daemonlink.h"

#include "control/screens.h"
#include "system/viewsocket.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDaemonLink, "orbin.view", QtWarningMsg)

using ViewProtocol::Event;
using ViewProtocol::Update;

DaemonLink::DaemonLink(const QByteArray &socketPath, uid_t daemonUid, LockScreen *lockScreen,
                       SessionScreen *sessionScreen, MessageScreens *messages, QObject *parent)
    : QObject(parent), m_socketPath(socketPath), m_daemonUid(daemonUid), m_lockScreen(lockScreen),
      m_sessionScreen(sessionScreen), m_messages(messages)
{
    m_retry.setInterval(RetryInterval);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &DaemonLink::connectToDaemon);
}

DaemonLink::~DaemonLink() = default;

void DaemonLink::start()
{
    connectToDaemon();
}

bool DaemonLink::isConnected() const
{
    return m_peer && m_peer->isOpen();
}

void DaemonLink::connectToDaemon()
{
    if (m_peer)
        return;
    QByteArray error;
    m_peer = ViewPeer::connectTo(m_socketPath, m_daemonUid, error, this);
    if (!m_peer) {
        if (error != m_lastError)
            qCWarning(lcDaemonLink) << "no daemon:" << error;
        m_lastError = error;
        m_retry.start();
        return;
    }
    connect(m_peer, &ViewPeer::packetReceived, this, &DaemonLink::takePacket);
    connect(m_peer, &ViewPeer::closed, this, [this] { dropConnection("the daemon closed the line"); });
    m_lastError.clear();
    emit connectedChanged(true);
}

void DaemonLink::dropConnection(const QByteArray &reason)
{
    if (!m_peer)
        return;
    qCWarning(lcDaemonLink) << "line to the daemon dropped:" << reason;
    m_lastError = reason;
    m_peer->disconnect(this);
    m_peer->close();
    m_peer->deleteLater();
    m_peer = nullptr;
    emit connectedChanged(false);
    m_retry.start();
}

void DaemonLink::takePacket(const QByteArray &packet)
{
    const auto update = ViewProtocol::parseUpdate(packet);
    if (!update) {
        dropConnection("not a message of the daemon: " + packet.left(40).toPercentEncoding(" "));
        return;
    }
    if (update->kind == Update::Refused) {
        emit refused(update->argument);
        dropConnection("refused: " + update->argument);
        return;
    }
    apply(update->kind, update->argument);
}

void DaemonLink::apply(Update kind, const QByteArray &argument)
{
    switch (kind) {
    case Update::Locked:
    case Update::Unlocked:
        applyLockState(kind == Update::Locked);
        return;
    case Update::Look:
        if (const std::optional<Look> look = lookFrom(argument)) {
            if (m_lockScreen)
                m_lockScreen->setLook(*look);
            if (m_sessionScreen)
                m_sessionScreen->setLook(*look);
            if (m_messages)
                m_messages->setLook(*look);
        }
        return;
    case Update::Host:
    case Update::Offline:
    case Update::CannotLock:
    case Update::Start:
    case Update::Ready:
    case Update::Background:
    case Update::CafeName:
    case Update::Logo:
    case Update::Password:
    case Update::Pause:
        if (m_lockScreen)
            applyToLockScreen(*m_lockScreen, kind, argument);
        return;
    case Update::Time:
    case Update::Price:
    case Update::Limit:
    case Update::Server:
    case Update::Rows:
    case Update::LogoutButton:
    case Update::WebLink:
        if (m_sessionScreen)
            applyToSessionScreen(*m_sessionScreen, kind, argument);
        return;
    case Update::Message:
    case Update::MessageMore:
    case Update::MessagesClosed:
        if (m_messages)
            applyToMessages(*m_messages, kind, argument);
        return;
    case Update::Refused:
        return; // taken before
    case Update::Run:
    case Update::Browse:
    case Update::Reboot:
    case Update::PowerOff:
    case Update::Released:
        return; // the guard's, never sent to a view
    }
}

void DaemonLink::applyLockState(bool locked)
{
    if (locked) {
        if (m_lockScreen)
            m_lockScreen->showLocked();
        if (m_sessionScreen)
            m_sessionScreen->hideSession();
    } else {
        if (m_lockScreen)
            m_lockScreen->hideUnlocked();
        if (m_sessionScreen)
            m_sessionScreen->showSession();
    }
    const bool changed = !m_lockedSaid || locked != m_locked;
    m_locked = locked;
    m_lockedSaid = true;
    if (changed)
        emit lockedChanged(locked);
}

void DaemonLink::applyToLockScreen(LockScreen &lock, Update kind, const QByteArray &argument)
{
    switch (kind) {
    case Update::Host:
        lock.showHostName(argument);
        break;
    case Update::Offline:
        lock.showOffline();
        break;
    case Update::CannotLock:
        lock.showCannotLockNotice();
        break;
    case Update::Start:
        lock.setStartOffered(argument == "1");
        break;
    case Update::Ready:
        lock.hideWaitPanel();
        break;
    case Update::Background:
        if (argument != m_backgroundApplied) {
            m_backgroundApplied = argument;
            lock.loadBackground(argument);
        }
        break;
    case Update::CafeName:
        lock.showCafeName(argument);
        break;
    case Update::Logo:
        if (argument != m_logoApplied) {
            m_logoApplied = argument;
            lock.loadLogo(argument);
        }
        break;
    case Update::Password:
        if (argument == "open")
            lock.openPasswordPanel();
        else if (argument == "close")
            lock.closePasswordPanel();
        else
            lock.rejectPassword();
        break;
    case Update::Pause:
        if (argument == "end")
            lock.endAttemptPause();
        else
            lock.showAttemptPause(argument.toLongLong());
        break;
    default:
        break;
    }
}

void DaemonLink::applyToSessionScreen(SessionScreen &session, Update kind, const QByteArray &argument)
{
    switch (kind) {
    case Update::Time:
        session.setTime(argument);
        break;
    case Update::Price:
        session.setPrice(argument);
        break;
    case Update::Limit:
        session.showLimit(argument);
        break;
    case Update::Server:
        session.setServerOffline(argument == "offline");
        break;
    case Update::Rows:
        // A row once hidden stays hidden: orbin.ini is read once per run.
        for (int row = 0; row < 3; ++row) {
            if (argument[row] != '0' || m_rowsApplied[row] == '0')
                continue;
            m_rowsApplied[row] = '0';
            if (row == 0)
                session.setTimeRowVisible(false);
            else if (row == 1)
                session.setPriceRowVisible(false);
            else
                session.setLimitRowVisible(false);
        }
        break;
    case Update::LogoutButton:
        session.setLogoutEnabled(argument == "1");
        break;
    case Update::WebLink:
        session.setLinkText(argument);
        break;
    default:
        break;
    }
}

void DaemonLink::applyToMessages(MessageScreens &messages, Update kind, const QByteArray &argument)
{
    switch (kind) {
    case Update::Message:
        messages.openMessage(argument);
        break;
    case Update::MessageMore:
        if (messages.openCount() > 0)
            messages.addToNewest(argument);
        else
            messages.openMessage(argument);
        break;
    case Update::MessagesClosed:
        messages.closeAll();
        break;
    default:
        break;
    }
}

void DaemonLink::send(Event kind, const QByteArray &argument)
{
    if (!isConnected())
        return;
    if (const auto packet = ViewProtocol::encode(kind, argument))
        m_peer->send(*packet);
}

void DaemonLink::startClicked()
{
    send(Event::Start);
}

void DaemonLink::passwordShortcutPressed()
{
    send(Event::PasswordKey);
}

void DaemonLink::passwordEntered(const QString &password)
{
    send(Event::Password, password.toUtf8());
}

void DaemonLink::logoutConfirmed()
{
    send(Event::Logout);
}

void DaemonLink::webLinkClicked(const QString &text)
{
    send(Event::Open, text.toUtf8());
}

// Its meta-object in this unit, apart from the daemon's classes: a view that
// links this class does not pull the session controller and the server link.
#include "moc_daemonlink.cpp"
