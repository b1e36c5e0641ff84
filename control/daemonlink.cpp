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
    LockScreen *lock = m_lockScreen;
    SessionScreen *session = m_sessionScreen;
    switch (kind) {
    case Update::Locked:
    case Update::Unlocked: {
        const bool locked = kind == Update::Locked;
        if (locked) {
            if (lock)
                lock->showLocked();
            if (session)
                session->hideSession();
        } else {
            if (lock)
                lock->hideUnlocked();
            if (session)
                session->showSession();
        }
        const bool changed = !m_lockedSaid || locked != m_locked;
        m_locked = locked;
        m_lockedSaid = true;
        if (changed)
            emit lockedChanged(locked);
        return;
    }
    case Update::Host:
        if (lock)
            lock->showHostName(argument);
        return;
    case Update::Offline:
        if (lock)
            lock->showOffline();
        return;
    case Update::CannotLock:
        if (lock)
            lock->showCannotLockNotice();
        return;
    case Update::Start:
        if (lock)
            lock->setStartOffered(argument == "1");
        return;
    case Update::Ready:
        if (lock)
            lock->hideWaitPanel();
        return;
    case Update::Background:
        if (lock && argument != m_backgroundApplied) {
            m_backgroundApplied = argument;
            lock->loadBackground(argument);
        }
        return;
    case Update::CafeName:
        if (lock)
            lock->showCafeName(argument);
        return;
    case Update::Look:
        if (const std::optional<Look> look = lookFrom(argument)) {
            if (lock)
                lock->setLook(*look);
            if (session)
                session->setLook(*look);
            if (m_messages)
                m_messages->setLook(*look);
        }
        return;
    case Update::Logo:
        if (lock && argument != m_logoApplied) {
            m_logoApplied = argument;
            lock->loadLogo(argument);
        }
        return;
    case Update::Password:
        if (!lock)
            return;
        if (argument == "open")
            lock->openPasswordPanel();
        else if (argument == "close")
            lock->closePasswordPanel();
        else
            lock->rejectPassword();
        return;
    case Update::Pause:
        if (!lock)
            return;
        if (argument == "end")
            lock->endAttemptPause();
        else
            lock->showAttemptPause(argument.toLongLong());
        return;
    case Update::Time:
        if (session)
            session->setTime(argument);
        return;
    case Update::Price:
        if (session)
            session->setPrice(argument);
        return;
    case Update::Limit:
        if (session)
            session->showLimit(argument);
        return;
    case Update::Server:
        if (session)
            session->setServerOffline(argument == "offline");
        return;
    case Update::Rows:
        // A row once hidden stays hidden: orbin.ini is read once per run.
        if (!session)
            return;
        for (int row = 0; row < 3; ++row) {
            if (argument[row] != '0' || m_rowsApplied[row] == '0')
                continue;
            m_rowsApplied[row] = '0';
            if (row == 0)
                session->setTimeRowVisible(false);
            else if (row == 1)
                session->setPriceRowVisible(false);
            else
                session->setLimitRowVisible(false);
        }
        return;
    case Update::LogoutButton:
        if (session)
            session->setLogoutEnabled(argument == "1");
        return;
    case Update::WebLink:
        if (session)
            session->setLinkText(argument);
        return;
    case Update::Message:
        if (m_messages)
            m_messages->openMessage(argument);
        return;
    case Update::MessageMore:
        if (!m_messages)
            return;
        if (m_messages->openCount() > 0)
            m_messages->addToNewest(argument);
        else
            m_messages->openMessage(argument);
        return;
    case Update::MessagesClosed:
        if (m_messages)
            m_messages->closeAll();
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
