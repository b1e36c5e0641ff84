#pragma once

#include "core/configuration.h"
#include "link/dispatcher.h"
#include "link/serverlink.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>

struct CafeState;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class MachineActions;
class LockKeeper;
class ServerLink;
class ServerSender;
class SessionWindow;
class LogoutConfirmation;
class MessageWindow;

// A picture stretched over the whole lock window; clicks on it go to a handler.
class StretchedPicture : public QWidget
{
public:
    explicit StretchedPicture(QWidget *parent);
    // Kept as decoded, in the picture's own format (the built-in one has 256
    // colours: a quarter of the memory of a 32-bit copy), and stretched when
    // painted; paints are rare, as the window system keeps what was drawn.
    void setPicture(const QImage &picture);
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QImage m_picture;
};

// The lock window: covers the screen and stays on top while no session is open.
class LockWindow : public QWidget, public ConfigurationTarget
{
    Q_OBJECT

public:
    // Start's LOGINREQ goes to `sender`; the link is the program's sender.
    LockWindow(CafeState &state, ServerLink &link, ServerSender &sender, MachineActions &machine,
               SessionWindow &session, LogoutConfirmation &confirmation);
    ~LockWindow() override;

    // Replaces how closeProgram ends the event loop (tests).
    void setTerminate(std::function<void()> terminate) { m_terminate = std::move(terminate); }

    // Wrong passwords in a row after which the password panel takes nothing
    // for a while, so that guessing at the public screen is slow.
    static constexpr int MaxPasswordAttempts = 3;
    // How long that pause lasts, from the next one on (tests shorten it).
    void setAttemptPause(std::chrono::milliseconds pause) { m_attemptPause = pause; }
    std::chrono::milliseconds attemptPause() const { return m_attemptPause; }

    // What the server link does to the windows.
    void showStatus(const QByteArray &text);
    void closeProgram();
    void unlockWorkstation();
    void lockWorkstation();
    void showMessageWindow(const QByteArray &text);
    // PAY: offer the Start button when logins are enabled.
    void offerStart();
    void setTime(const QByteArray &text);
    void setPrice(const QByteArray &text);
    void showLimit(const QByteArray &text);
    void hideWaitPanel();
    void hideStartButton();

    QList<MessageWindow *> messageWindows() const;

    // More messages than this at once go into the newest window instead of
    // windows of their own, so a flood of messages cannot exhaust the desktop.
    static constexpr int MaxMessageWindows = 20;

    // Settings read from orbin.ini.
    void loadConfiguration();
    // The first showing's set-up, done piece by piece: the configuration is
    // read and applied at the first showing and never again; the UDP
    // listener is tried again at every showing until the port can be had.
    bool configurationRead() const { return m_configurationRead; }
    bool listenerStarted() const { return m_listenerStarted; }
    void loadBackground(const QByteArray &fileName) override;
    void setLogoutEnabled(bool enabled) override;
    void setLinkText(const QByteArray &text) override;
    void setTimeRowVisible(bool show) override;
    void setPriceRowVisible(bool show) override;
    void setLimitRowVisible(bool show) override;

    StretchedPicture *background;
    QPushButton *startButton;
    QLabel *statusLine;
    QFrame *passwordPanel;
    QLabel *passwordCaption;
    QLineEdit *passwordEdit;
    QPushButton *passwordOkButton;
    QPushButton *passwordCancelButton;
    QLabel *attemptsLine;
    QLabel *waitPanel;
    QTimer *keepOnTopTimer;
    LockKeeper *lockKeeper;

public slots:
    // What the server link reports: its state on the status line, and each
    // command of the server carried out.
    void linkStateChanged(ServerLink::State state);
    void performCommand(Server::Command command, const QByteArray &argument);
    void keepOnTopTick();
    void handleKey(int key, quint32 nativeKey, Qt::KeyboardModifiers modifiers);
    void passwordOkClicked();
    void passwordCancelClicked();
    void backgroundClicked();
    void startClicked();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The offline text in the session's language; any status line text, with
    // the session notice before it.
    void showOffline();
    void showStatusText(QString shown);
    void setUpAtFirstShow();
    void showLockWindow();
    void prepareFirstFrame();
    void startAttemptPause();
    void showAttemptPause();
    void endAttemptPause();
    void watchOfflineLock();

    CafeState &m_state;
    ServerLink &m_link;
    ServerSender &m_sender;
    MachineActions &m_machine;
    SessionWindow &m_session;
    LogoutConfirmation &m_confirmation;
    QList<QPointer<MessageWindow>> m_messageWindows;
    std::function<void()> m_terminate;
    QString m_sessionNotice; // kept on the status line beside what the link shows
    int m_wrongPasswords = 0;
    bool m_attemptPaused = false;
    std::chrono::milliseconds m_attemptPause{30000};
    QDeadlineTimer m_attemptPauseEnd;
    QTimer *m_attemptPauseTimer;
    // OFFLINELOCK: runs while a session is open and the server unreachable.
    QTimer *m_offlineLockTimer;
    bool m_unlocked = false;
    bool m_configurationRead = false;
    bool m_firstFrameReady = false;
    bool m_pictureChosen = false; // by the configuration
    bool m_listenerStarted = false;
};
