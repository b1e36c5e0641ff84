#pragma once

#include "control/screens.h"
#include "windows/guidance.h"

#include <QImage>
#include <QWidget>

#include <chrono>
#include <functional>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class BackdropLabel;
class LockKeeper;

// A picture stretched over the whole lock window; clicks on it go to a handler.
class StretchedPicture : public QWidget
{
    Q_OBJECT

public:
    explicit StretchedPicture(QWidget *parent);
    // How to decode the picture, and the picture as decoded already, if it is.
    // Paints are rare (the window system shows what was drawn again without
    // one), so the decoded copy is let go a while after the last one and
    // decoded again for the next: the lock screen idles for hours.
    void setPicture(std::function<QImage()> decode, const QImage &decoded = QImage());
    bool holdsDecodedPicture() const { return !m_decoded.isNull(); }
    void setDecodedPictureLife(std::chrono::milliseconds life);
    // Stretched to the window (the default), or scaled to cover it, kept to
    // its shape and cut at the edges.
    // Cut where `anchor` says: centred, or keeping the bottom right (the
    // built-in picture's name).
    void setCovering(bool covering, Qt::Alignment anchor = Qt::AlignCenter);
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::function<QImage()> m_decode;
    QImage m_decoded; // in the picture's own format: the built-in one has 256 colours
    QTimer *m_letGo;
    bool m_covering = false;
    Qt::Alignment m_anchor = Qt::AlignCenter;
};

// The lock window: covers the screen and stays on top while no session is
// open. It shows what it is told and reports Start, the attendant's shortcut
// and the password typed.
class LockWindow : public QWidget, public LockScreen
{
    Q_OBJECT

public:
    LockWindow();
    ~LockWindow() override;

    void showLocked() override;
    void hideUnlocked() override;
    bool isLocked() const override;
    bool holdsKeyboard() const override;
    void showHostName(const QByteArray &name) override;
    void showOffline() override;
    void showCannotLockNotice() override;
    void setStartOffered(bool offered) override;
    void hideWaitPanel() override;
    void loadBackground(const QByteArray &fileName) override;
    void showCafeName(const QByteArray &name) override;
    void setLook(Look look) override;
    void loadLogo(const QByteArray &fileName) override;
    void openPasswordPanel() override;
    void closePasswordPanel() override;
    void rejectPassword() override;
    void showAttemptPause(qint64 secondsLeft) override;
    void endAttemptPause() override;

    // Any text on the status line (after the notice, if there is one).
    void showStatus(const QString &text);
    // While on: the status line says that no session can start on this PC
    // (the last one was refused), before anything else it shows.
    void showOutOfOrder(bool outOfOrder);

    // For the greeter: an opened session leaves the lock screen up, saying
    // that the session starts, with the keyboard and pointer let go, until
    // the display manager ends the greeter for the session.
    void setKeptUntilSessionStarts(bool kept) { m_keptUntilSessionStarts = kept; }
    Guidance guidance() const { return guidanceFor(m_lockState); }

    // The covers of the other screens, and the grabs.
    LockKeeper *lockKeeper() const { return m_lockKeeper; }

signals:
    void startClicked();
    // Ctrl+Alt+F4: the attendant asks for the password panel.
    void passwordShortcutPressed();
    void passwordEntered(const QString &password);
    // The keyboard or pointer grab was taken or let go.
    void grabsChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void addTexts();
    void addControls();
    void buildPasswordPanel();
    void handleKey(int key, quint32 nativeKey, Qt::KeyboardModifiers modifiers);
    void keepOnTopTick();
    void prepareFirstFrame();
    void centrePanels();
    void showGuidance();
    void placeTexts();
    void placeModernTexts();
    void tickClock();

    StretchedPicture *m_background;
    QPushButton *m_startButton;
    QLabel *m_statusLine;
    QLabel *m_waitPanel;
    // Made when Ctrl+Alt+F4 first opens it: most runs never need it, and its
    // line edit would load the font system before the first frame.
    QFrame *m_passwordPanel = nullptr;
    QLabel *m_passwordCaption = nullptr;
    QLineEdit *m_passwordEdit = nullptr;
    QPushButton *m_passwordOkButton = nullptr;
    QPushButton *m_passwordCancelButton = nullptr;
    QLabel *m_attemptsLine = nullptr;
    QTimer *m_keepOnTopTimer;
    LockKeeper *m_lockKeeper;
    BackdropLabel *m_cafeName;
    BackdropLabel *m_guidance;
    BackdropLabel *m_clock;
    QLabel *m_logo;
    QTimer *m_clockTimer;
    QString m_cafeNameText;
    LockState m_lockState;
    Look m_look = Look::Classic;
    bool m_keptUntilSessionStarts = false;
    QString m_sessionNotice; // kept on the status line beside what the link shows
    QString m_status;        // what the link shows there
    bool m_outOfOrder = false;
    bool m_firstFrameReady = false;
    bool m_pictureChosen = false; // by the configuration
};
