#pragma once

#include "core/configuration.h"
#include "link/dispatcher.h"
#include "link/serverlink.h"

#include <QObject>

#include <chrono>
#include <functional>

struct CafeState;
class LockScreen;
class MachineActions;
class MessageScreens;
class QTimer;
class ServerSender;
class SessionScreen;

// What the log says of a server command that changes what the customer sees
// or pays; empty for the others.
QByteArray commandLogText(Server::Command command, const QByteArray &argument, const CafeState &state);

// The client's decisions: what each command of the server does, the
// attendant's password and its pauses, what orbin.ini changes, when an open
// session is locked for want of a server, and what each window shows. The
// windows only show and report; Workstation wires them to this.
class SessionController : public QObject, private ConfigurationTarget
{
    Q_OBJECT

public:
    // A monotonic time in milliseconds (tests move it by hand).
    using Clock = std::function<std::chrono::milliseconds()>;

    // Start's LOGINREQ and the logout's LOGOUT go to `sender`; the link is the
    // program's sender.
    SessionController(CafeState &state, ServerLink &link, ServerSender &sender, MachineActions &machine,
                      LockScreen &lockScreen, SessionScreen &sessionScreen, MessageScreens &messages);
    ~SessionController() override;

    // Replaces how closeProgram ends the event loop (tests).
    void setTerminate(std::function<void()> terminate) { m_terminate = std::move(terminate); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Wrong passwords in a row after which the password panel takes nothing
    // for a while, so that guessing at the public screen is slow.
    static constexpr int MaxPasswordAttempts = 3;
    // How long that pause lasts, from the next one on (tests shorten it).
    void setAttemptPause(std::chrono::milliseconds pause) { m_attemptPause = pause; }
    std::chrono::milliseconds attemptPause() const { return m_attemptPause; }

    // More messages than this at once go into the newest window instead of
    // windows of their own, so a flood of messages cannot exhaust the desktop.
    static constexpr int MaxMessageWindows = 20;

    // The program's start: orbin.ini read and applied, the link told its
    // host and started, the screen locked.
    void start();
    // orbin.ini, read and applied once per run whatever happens: its
    // settings are not idempotent (each hidden row takes its height off the
    // session window again), and its errors are logged once.
    void readConfiguration();
    bool configurationRead() const { return m_configurationRead; }
    // The UDP listener, tried again at every lock until the port can be had.
    bool listenerStarted() const { return m_listenerStarted; }

    // What the guard is told: the lock window up, and holding the keyboard.
    bool isLocked() const;
    bool holdsKeyboard() const;

public slots:
    // What the server link reports: its state, and each command of the
    // server carried out.
    void linkStateChanged(ServerLink::State state);
    void performCommand(Server::Command command, const QByteArray &argument);

    void lockWorkstation();
    void unlockWorkstation();
    void closeProgram();

    // What the windows report.
    void startClicked();
    void passwordShortcutPressed();
    void passwordEntered(const QString &password);
    void logoutClicked();
    void webLinkClicked(const QString &text);

    // The pause's seconds shown again; its timer calls this (tests too,
    // after moving the clock).
    void updateAttemptPause();

signals:
    // The lock window's grabs were taken or let go.
    void grabsChanged();

private:
    void showMessage(const QByteArray &text);
    void startAttemptPause();
    void endAttemptPause();
    void watchOfflineLock();
    void startListener();

    // orbin.ini's settings for the windows.
    void loadBackground(const QByteArray &fileName) override;
    void setLogoutEnabled(bool enabled) override;
    void setLinkText(const QByteArray &text) override;
    void setTimeRowVisible(bool show) override;
    void setPriceRowVisible(bool show) override;
    void setLimitRowVisible(bool show) override;
    void setCafeName(const QByteArray &name) override;
    void setLook(Look look) override;
    void loadLogo(const QByteArray &fileName) override;

    CafeState &m_state;
    ServerLink &m_link;
    ServerSender &m_sender;
    MachineActions &m_machine;
    LockScreen &m_lockScreen;
    SessionScreen &m_sessionScreen;
    MessageScreens &m_messages;
    std::function<void()> m_terminate;
    Clock m_clock;
    int m_wrongPasswords = 0;
    bool m_attemptPaused = false;
    std::chrono::milliseconds m_attemptPause{30000};
    std::chrono::milliseconds m_attemptPauseEnd{0};
    QTimer *m_attemptPauseTimer;
    // OFFLINELOCK: runs while a session is open and the server unreachable.
    QTimer *m_offlineLockTimer;
    bool m_unlocked = false;
    bool m_configurationRead = false;
    bool m_listenerStarted = false;
};
