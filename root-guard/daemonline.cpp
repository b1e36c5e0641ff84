/*
 * Keeps the guard connected to the daemon's socket and turns the daemon's packets into signals.
 * start tries once and, failing, leaves the retry timer running; connectNow stops the timer on
 * success and wires the peer's packets to take and its closing to lost. lost drops the peer, sets
 * the state to Unknown and restarts the timer, so the cycle begins again.
 */
#include "root-guard/daemonline.h"

#include "posix/journal.h"
#include "system/viewprotocol.h"
#include "system/viewsocket.h"

using ViewProtocol::Update;

DaemonLine::DaemonLine(QByteArray path, uid_t daemonUid, QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_daemonUid(daemonUid)
{
    m_retry.setInterval(RetryMilliseconds);
    connect(&m_retry, &QTimer::timeout, this, &DaemonLine::connectNow);
}

DaemonLine::~DaemonLine() = default;

void DaemonLine::start()
{
    connectNow();
    if (!m_peer)
        m_retry.start();
}

void DaemonLine::connectNow()
{
    QByteArray error;
    std::unique_ptr<ViewPeer> peer(ViewPeer::connectTo(m_path, m_daemonUid, error));
    if (!peer) {
        // Said once, not every half second.
        if (error != m_lastError)
            journal("no daemon at " + m_path.toStdString() + ": " + error.toStdString()
                    + "; trying again every " + std::to_string(RetryMilliseconds)
                    + " ms (is it running? systemctl status orbin-daemon)");
        // Stored even when unchanged, so each new kind of failure is journaled once and its
        // repeats stay silent.
        m_lastError = error;
        return;
    }
    m_retry.stop();
    m_lastError.clear();
    m_peer = std::move(peer);
    connect(m_peer.get(), &ViewPeer::packetReceived, this, &DaemonLine::take);
    connect(m_peer.get(), &ViewPeer::closed, this, [this] { lost("it closed the connection"); });
    journal("connected to the daemon at " + m_path.toStdString());
}

void DaemonLine::take(const QByteArray &packet)
{
    const auto update = ViewProtocol::parseUpdate(packet);
    // A packet that cannot be parsed ends the whole connection rather than being skipped.
    if (!update) {
        lost("it sent what is not a message");
        return;
    }
    using Kind = CustomerCommand::Kind;
    switch (update->kind) {
    case Update::Locked:
        setState(State::Locked);
        return;
    case Update::Unlocked:
        setState(State::Unlocked);
        return;
    case Update::Released:
        setState(State::Released);
        return;
    case Update::Run:
    case Update::Browse: {
        CustomerCommand command;
        // Run becomes a shell command line and Browse the web link.
        command.kind = update->kind == Update::Run ? Kind::CommandLine : Kind::WebLink;
        command.argument = update->argument.toStdString();
        emit runForCustomer(command);
        return;
    }
    case Update::Reboot:
        emit powerOrdered(Logind::PowerAction::Reboot);
        return;
    case Update::PowerOff:
        emit powerOrdered(Logind::PowerAction::PowerOff);
        return;
    case Update::Refused:
        // The daemon's reason is cut to 200 bytes before it reaches the journal.
        lost("it refused the guard: " + update->argument.left(200));
        return;
    default:
        return; // the views' words: not for the guard
    }
}

void DaemonLine::lost(const QByteArray &why)
{
    // A second call, e.g. a bad packet followed by the close it causes, does nothing: only the
    // first is journaled and schedules the deletion.
    if (!m_peer)
        return;
    journal("the line to the daemon is lost: " + why.toStdString());
    // Deleted later: this may run inside one of its signals.
    m_peer.release()->deleteLater();
    setState(State::Unknown);
    m_retry.start();
}

void DaemonLine::setState(State state)
{
    // Emits only on a change, so repeated Locked updates give one stateChanged.
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(state);
}
