/*
 * Keeps a view connected to the daemon's socket through a ViewPeer and reconnects on a single-shot
 * timer after each failure or drop. Each incoming packet is parsed against the last state the
 * daemon sent, m_shown, which survives reconnects. A state change updates m_shown and pushes only
 * the changed fields to whichever screens were given, looks first and lock state last. Messages go
 * to the message windows, and a refusal drops the line. The public slots turn the customer's
 * clicks into events sent back while connected; start() must be called once to begin.
 */
#include "control/daemonlink.h"

#include "control/screens.h"
#include "system/viewsocket.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDaemonLink, "orbin.view", QtWarningMsg)

using ViewProtocol::Event;
using Fields = ViewRecord::Fields;

DaemonLink::DaemonLink(const QByteArray &socketPath, uid_t daemonUid, LockScreen *lockScreen,
                       SessionScreen *sessionScreen, MessageScreens *messages, QObject *parent)
    : QObject(parent), m_socketPath(socketPath), m_daemonUid(daemonUid), m_lockScreen(lockScreen),
      m_sessionScreen(sessionScreen), m_messages(messages)
{
    // The timer is started only after a failed connect or a drop, so retries happen every 500 ms
    // while disconnected and stop once a peer exists.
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
    // A second start() or a stray timeout must not open a second peer over the first.
    if (m_peer)
        return;
    QByteArray error;
    m_peer = ViewPeer::connectTo(m_socketPath, m_daemonUid, error, this);
    if (!m_peer) {
        // A failure repeating every retry is logged only when its text changes, so a daemon that
        // stays down leaves one warning, not two a second.
        if (error != m_lastError)
            qCWarning(lcDaemonLink) << "no daemon:" << error;
        m_lastError = error;
        m_retry.start();
        return;
    }
    connect(m_peer, &ViewPeer::packetReceived, this, &DaemonLink::takePacket);
    // A close from the daemon's side goes through dropConnection, which schedules the next
    // attempt.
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
    // Detached before closing, so that nothing the peer emits while closing reaches dropConnection
    // or takePacket again; deleteLater because this may be running inside one of the peer's own
    // signals.
    m_peer->disconnect(this);
    m_peer->close();
    m_peer->deleteLater();
    m_peer = nullptr;
    emit connectedChanged(false);
    m_retry.start();
}

void DaemonLink::takePacket(const QByteArray &packet)
{
    const auto message = ViewProtocol::parseToView(packet, m_shown);
    if (!message) {
        // Only the first 40 bytes are logged, percent-encoded except spaces, so raw bytes from the
        // socket cannot break the log line.
        dropConnection("not a message of the daemon: " + packet.left(40).toPercentEncoding(" "));
        return;
    }
    if (const auto *change = std::get_if<ViewProtocol::StateChange>(&*message)) {
        applyState(*change);
    } else if (const auto *shown = std::get_if<ViewProtocol::ShownMessage>(&*message)) {
        applyMessage(*shown);
    } else if (std::holds_alternative<ViewProtocol::MessagesClosed>(*message)) {
        if (m_messages)
            m_messages->closeAll();
    } else if (std::holds_alternative<ViewProtocol::WrongPassword>(*message)) {
        if (m_lockScreen)
            m_lockScreen->rejectPassword();
    } else {
        // The last alternative is taken to be Refused; std::get throws if the variant holds any
        // other type.
        const QByteArray reason = std::get<ViewProtocol::Refused>(*message).reason;
        emit refused(reason);
        dropConnection("refused: " + reason);
    }
}

void DaemonLink::applyState(const ViewProtocol::StateChange &change)
{
    // Read before m_shown is replaced, so applyLockState can compare the old and new values.
    const bool wasLocked = m_shown.locked;
    m_shown = change.state;
    // Only the members listed in fields are pushed to the screens; the rest of m_shown is stored
    // but not redrawn.
    const Fields fields = change.fields;
    // The look first: the rest is drawn in it.
    if (fields.contains(&ViewState::look)) {
        if (m_lockScreen)
            m_lockScreen->setLook(m_shown.look);
        if (m_sessionScreen)
            m_sessionScreen->setLook(m_shown.look);
        if (m_messages)
            m_messages->setLook(m_shown.look);
    }
    if (m_lockScreen)
        applyToLockScreen(*m_lockScreen, fields);
    if (m_sessionScreen)
        applyToSessionScreen(*m_sessionScreen, fields);
    // Last: a view shows itself once it knows what to show.
    if (fields.contains(&ViewState::locked))
        applyLockState(wasLocked);
}

void DaemonLink::applyLockState(bool wasLocked)
{
    const bool locked = m_shown.locked;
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
    // The first lock state the daemon sends is always announced, even when it matches the locked
    // default; after that, only real changes are. For example, locked then locked gives one
    // signal, and locked, locked, unlocked gives two.
    const bool changed = !m_lockedSaid || locked != wasLocked;
    m_lockedSaid = true;
    if (changed)
        emit lockedChanged(locked);
}

void DaemonLink::applyToLockScreen(LockScreen &lock, Fields fields)
{
    const ViewState &shown = m_shown;
    if (fields.contains(&ViewState::host)) {
        // An empty host name is shown as offline.
        if (shown.host.isEmpty())
            lock.showOffline();
        else
            lock.showHostName(shown.host);
    }
    // Notices that, once given, stay.
    if (fields.contains(&ViewState::cannotLock) && shown.cannotLock)
        lock.showCannotLockNotice();
    // Only a true ready hides the wait panel; a later false never brings it back.
    if (fields.contains(&ViewState::ready) && shown.ready)
        lock.hideWaitPanel();
    if (fields.contains(&ViewState::startOffered))
        lock.setStartOffered(shown.startOffered);
    // A picture is read once, and again only when another is named.
    if (fields.contains(&ViewState::background) && !shown.background.isEmpty()
        && shown.background != m_backgroundApplied) {
        m_backgroundApplied = shown.background;
        lock.loadBackground(shown.background);
    }
    if (fields.contains(&ViewState::cafeName))
        lock.showCafeName(shown.cafeName);
    // Same rule as the background: an empty name keeps the current logo, and the same name is not
    // loaded twice.
    if (fields.contains(&ViewState::logo) && !shown.logo.isEmpty() && shown.logo != m_logoApplied) {
        m_logoApplied = shown.logo;
        lock.loadLogo(shown.logo);
    }
    if (fields.contains(&ViewState::passwordPanel)) {
        if (shown.passwordPanel)
            lock.openPasswordPanel();
        else
            lock.closePasswordPanel();
    }
    if (fields.contains(&ViewState::pauseSeconds)) {
        // Zero or a negative count ends the pause display; a positive count shows the seconds
        // left.
        if (shown.pauseSeconds > 0)
            lock.showAttemptPause(shown.pauseSeconds);
        else
            lock.endAttemptPause();
    }
}

void DaemonLink::applyToSessionScreen(SessionScreen &session, Fields fields)
{
    const ViewState &shown = m_shown;
    // For these optional fields, an empty value leaves the screen's current text unchanged.
    if (fields.contains(&ViewState::time) && shown.time)
        session.setTime(*shown.time);
    if (fields.contains(&ViewState::price) && shown.price)
        session.setPrice(*shown.price);
    if (fields.contains(&ViewState::limit) && shown.limit)
        session.showLimit(*shown.limit);
    if (fields.contains(&ViewState::serverOffline))
        session.setServerOffline(shown.serverOffline);
    // A row once hidden stays hidden, and is hidden once: each hiding takes
    // the row's height off the window again, and orbin.ini is read once per
    // run.
    auto hideOnce = [](bool said, bool shownRow, bool &hidden, auto hide) {
        // The hidden flags are never reset and no row is ever made visible here, so a later record
        // showing the row has no effect.
        if (said && !shownRow && !hidden) {
            hidden = true;
            hide();
        }
    };
    hideOnce(fields.contains(&ViewState::timeRow), shown.timeRow, m_timeRowHidden,
             [&] { session.setTimeRowVisible(false); });
    hideOnce(fields.contains(&ViewState::priceRow), shown.priceRow, m_priceRowHidden,
             [&] { session.setPriceRowVisible(false); });
    hideOnce(fields.contains(&ViewState::limitRow), shown.limitRow, m_limitRowHidden,
             [&] { session.setLimitRowVisible(false); });
    if (fields.contains(&ViewState::logoutEnabled))
        session.setLogoutEnabled(shown.logoutEnabled);
    if (fields.contains(&ViewState::webLink) && shown.webLink)
        session.setLinkText(*shown.webLink);
}

void DaemonLink::applyMessage(const ViewProtocol::ShownMessage &message)
{
    if (!m_messages)
        return;
    // The daemon has already decided the placement; this side counts no windows.
    if (message.placement == ViewProtocol::Placement::NewWindow)
        m_messages->openMessage(message.text);
    else
        m_messages->addToNewest(message.text);
}

void DaemonLink::send(Event kind, const QByteArray &argument)
{
    // Events raised while disconnected are dropped, not queued for the next connection.
    if (!isConnected())
        return;
    // When encode yields nothing, the event is dropped without a log entry.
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
    // The password leaves as UTF-8 bytes; the daemon compares those bytes.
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
