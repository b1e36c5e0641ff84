#include "windows/lockwindow.h"

#include "core/cafestate.h"
#include "core/logfile.h"
#include "core/sessiontype.h"
#include "link/serverlink.h"
#include "system/machineactions.h"
#include "windows/lockkeeper.h"
#include "windows/logoutconfirmation.h"
#include "windows/look.h"
#include "windows/messagewindow.h"
#include "windows/sessionwindow.h"
#include "windows/x11window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <stdexcept>

// Debug output only when asked for: QT_LOGGING_RULES="orbin.*.debug=true".
Q_LOGGING_CATEGORY(lcLock, "orbin.lock", QtWarningMsg)

namespace {
// The key symbol that a standard X keyboard map gives Ctrl+Alt+F4 (switch to
// text console 4); accepted as the same shortcut when the map delivers it.
constexpr quint32 SwitchToConsole4 = 0x1008FE04;

//: The lock window's status line while the PC has no link to the café's server.
constexpr char OfflineText[] = QT_TRANSLATE_NOOP("LockWindow", "* Offline *");

void centre(QWidget *panel, const QWidget *window)
{
    // Top first, then left, as whole pixels rounded toward zero.
    panel->move(panel->x(), (window->height() - panel->height()) / 2);
    panel->move((window->width() - panel->width()) / 2, panel->y());
}
} // namespace

StretchedPicture::StretchedPicture(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void StretchedPicture::setPicture(const QImage &picture)
{
    m_picture = picture;
    update();
}

void StretchedPicture::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_picture.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), m_picture);
}

void StretchedPicture::mouseReleaseEvent(QMouseEvent *event)
{
    if (onClick && rect().contains(event->position().toPoint()))
        onClick();
}

LockWindow::LockWindow(CafeState &state, ServerLink &link, ServerSender &sender, MachineActions &machine,
                       SessionWindow &session, LogoutConfirmation &confirmation)
    // Not managed by the window manager: Orbin keeps it above every window
    // itself, pop-ups included, and takes the keyboard by a grab.
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                           | Qt::X11BypassWindowManagerHint),
      m_state(state), m_link(link), m_sender(sender), m_machine(machine), m_session(session),
      m_confirmation(confirmation),
      m_terminate([] { QCoreApplication::exit(0); })
{
    setObjectName(QStringLiteral("lockWindow"));
    setWindowTitle(QStringLiteral("Orbin"));
    resize(800, 600);

    background = new StretchedPicture(this);
    background->setObjectName(QStringLiteral("background"));
    background->onClick = [this] { backgroundClicked(); };

    //: Button on the lock screen: asks the café's server to open a session on this PC.
    startButton = new QPushButton(tr("Start"), this);
    startButton->setObjectName(QStringLiteral("startButton"));
    startButton->setFocusPolicy(Qt::NoFocus);
    startButton->setFont(legacyFont(13, true));
    startButton->setGeometry(16, 56, 121, 33);
    startButton->hide();
    connect(startButton, &QPushButton::clicked, this, &LockWindow::startClicked);

    statusLine = new QLabel(this);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    statusLine->setTextFormat(Qt::PlainText); // the host name and server texts are never markup
    statusLine->setAlignment(Qt::AlignCenter);
    statusLine->setFont(legacyFont(16));
    statusLine->setAutoFillBackground(true);
    QPalette statusColours = statusLine->palette();
    statusColours.setColor(QPalette::Window, QColor(0x80, 0x00, 0x00));
    statusColours.setColor(QPalette::WindowText, QColor(0xFF, 0xFF, 0x00));
    statusLine->setPalette(statusColours);
    statusLine->setGeometry(16, 16, 0, 0); // sized to its text with the first frame
    statusLine->hide();

    passwordPanel = new QFrame(this);
    passwordPanel->setObjectName(QStringLiteral("passwordPanel"));
    passwordPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    passwordPanel->setAutoFillBackground(true);
    passwordPanel->setGeometry(256, 208, 289, 105); // 16 px taller while attemptsLine shows
    passwordPanel->setFont(legacyFont(11));
    passwordPanel->hide();

    //: The attendant's password panel; the field follows on the same line (88 px).
    passwordCaption = new QLabel(tr("Enter password:"), passwordPanel);
    passwordCaption->setObjectName(QStringLiteral("passwordCaption"));
    passwordCaption->move(24, 26); // sized with the first frame

    passwordEdit = new QLineEdit(passwordPanel);
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setGeometry(112, 24, 153, 21);
    passwordEdit->setEchoMode(QLineEdit::Password); // the screen faces a public room
    connect(passwordEdit, &QLineEdit::returnPressed, this, &LockWindow::passwordOkClicked);

    //: Accepts the attendant's password.
    passwordOkButton = new QPushButton(tr("OK"), passwordPanel);
    passwordOkButton->setObjectName(QStringLiteral("passwordOkButton"));
    passwordOkButton->setGeometry(112, 56, 73, 25);
    connect(passwordOkButton, &QPushButton::clicked, this, &LockWindow::passwordOkClicked);

    //: Closes the password panel.
    passwordCancelButton = new QPushButton(tr("Cancel"), passwordPanel);
    passwordCancelButton->setObjectName(QStringLiteral("passwordCancelButton"));
    passwordCancelButton->setGeometry(192, 56, 73, 25);
    connect(passwordCancelButton, &QPushButton::clicked, this, &LockWindow::passwordCancelClicked);
    setTabOrder(passwordEdit, passwordOkButton);
    setTabOrder(passwordOkButton, passwordCancelButton);

    attemptsLine = new QLabel(passwordPanel);
    attemptsLine->setObjectName(QStringLiteral("attemptsLine"));
    attemptsLine->setTextFormat(Qt::PlainText);
    attemptsLine->setGeometry(24, 88, 241, 17);
    attemptsLine->hide();

    m_attemptPauseTimer = new QTimer(this);
    m_attemptPauseTimer->setSingleShot(true);
    m_attemptPauseTimer->setTimerType(Qt::PreciseTimer);
    connect(m_attemptPauseTimer, &QTimer::timeout, this, &LockWindow::showAttemptPause);

    m_offlineLockTimer = new QTimer(this);
    m_offlineLockTimer->setObjectName(QStringLiteral("offlineLock"));
    m_offlineLockTimer->setSingleShot(true);
    connect(m_offlineLockTimer, &QTimer::timeout, this, [this] {
        logText("No server for " + QByteArray::number(m_state.offlineLockMilliseconds / 60000.0, 'g', 6)
                    + " minutes during a session: the PC is locked (OFFLINELOCK)",
                LogSizeLimit);
        lockWorkstation();
    });

    //: Shown on the lock screen until the PC has found the café's server.
    waitPanel = new QLabel(tr("Initialization ..."), this);
    waitPanel->setObjectName(QStringLiteral("waitPanel"));
    waitPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    waitPanel->setAlignment(Qt::AlignCenter);
    waitPanel->setAutoFillBackground(true);
    waitPanel->setFont(legacyFont(11, true));
    waitPanel->setGeometry(256, 320, 289, 65);

    keepOnTopTimer = new QTimer(this);
    keepOnTopTimer->setObjectName(QStringLiteral("keepOnTopTimer"));
    keepOnTopTimer->setInterval(600);
    connect(keepOnTopTimer, &QTimer::timeout, this, &LockWindow::keepOnTopTick);
    keepOnTopTimer->start();

    lockKeeper = new LockKeeper(this);
    qApp->installEventFilter(this);

    // FormCreate. The panels keep the desktop's colours over the black window.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
    QPalette desktop = QApplication::palette();
    desktop.setColor(QPalette::Window, desktop.color(QPalette::Window)); // resolved, not inherited
    passwordPanel->setPalette(desktop);
    waitPanel->setPalette(desktop);
    startButton->setPalette(desktop);

    // The lock goes up all the same; whoever looks at the screen or the log
    // is told why it does not hold.
    if (isWaylandSession(qgetenv("XDG_SESSION_TYPE"), qgetenv("WAYLAND_DISPLAY"))) {
        //: On the status line when the desktop runs Wayland, where no program can lock the screen.
        m_sessionNotice = tr("Wayland session: this PC cannot be locked");
        logText(QByteArrayLiteral("Wayland session: this PC cannot be locked. No program can grab "
                                  "the keyboard and the pointer or keep its window above the "
                                  "others there; log in to an X11 (Xorg) session instead"),
                LogSizeLimit);
    }
    showOffline();
    fillBlackUntilDrawn(this);

    connect(&m_link, &ServerLink::stateChanged, this, &LockWindow::linkStateChanged);
    connect(&m_link, &ServerLink::commandReceived, this, &LockWindow::performCommand);
}

LockWindow::~LockWindow()
{
    qApp->removeEventFilter(this);
    qDeleteAll(messageWindows());
}

void LockWindow::showStatus(const QByteArray &text)
{
    showStatusText(QString::fromLocal8Bit(text));
}

void LockWindow::showOffline()
{
    showStatusText(tr(OfflineText));
}

void LockWindow::showStatusText(QString shown)
{
    if (!m_sessionNotice.isEmpty())
        shown = shown.isEmpty() ? m_sessionNotice : m_sessionNotice + QStringLiteral(" | ") + shown;
    statusLine->setText(QLatin1Char(' ') + shown + QLatin1Char(' '));
    if (m_firstFrameReady)
        statusLine->adjustSize();
    statusLine->setVisible(!shown.isEmpty());
}

void LockWindow::closeProgram()
{
    try {
        m_link.disconnectFromServer();
    } catch (...) {
        // Ending the program must not fail on a broken link.
    }
    m_terminate();
}

void LockWindow::showEvent(QShowEvent *event)
{
    if (const QScreen *primary = QGuiApplication::primaryScreen())
        setGeometry(primary->geometry());
    centre(waitPanel, this);
    centre(passwordPanel, this);
    QWidget::showEvent(event);
    setUpAtFirstShow();
    // Shown other than by locking: ready before the first paint as a rule
    // (posted work comes first), or painted again at once.
    QMetaObject::invokeMethod(this, &LockWindow::prepareFirstFrame, Qt::QueuedConnection);
}

void LockWindow::resizeEvent(QResizeEvent *event)
{
    // The primary screen changed size while locked: still the whole window,
    // panels in the middle.
    background->setGeometry(rect());
    centre(waitPanel, this);
    centre(passwordPanel, this);
    QWidget::resizeEvent(event);
}

void LockWindow::setUpAtFirstShow()
{
    // Once per run, whatever happens to the listener: the configuration's
    // settings are not idempotent (each hidden row takes its height off the
    // session window again), and its errors are logged once.
    if (!m_configurationRead) {
        m_configurationRead = true;
        try {
            loadConfiguration();
            if (!m_state.serverHost.isEmpty())
                m_link.setHost(m_state.serverHost);
        } catch (const std::exception &error) {
            logException(error, LogSizeLimit);
        }
    }
    // Another program may hold the port for a while: tried again at every
    // showing until it is had.
    if (!m_listenerStarted) {
        try {
            m_link.startListening();
            m_listenerStarted = true;
        } catch (const std::exception &error) {
            logException(error, LogSizeLimit);
        }
    }
}

void LockWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

void LockWindow::keepOnTopTick()
{
    if (!isVisible())
        return;
    lockKeeper->hold(); // covers and lock window raised, grabs retried if not held
    // Activating a window that is active already would cost a round trip to
    // the X server (Qt asks it for a timestamp) and change nothing.
    if (!isActiveWindow())
        activateWindow();
    if (!isActiveWindow())
        setFocus();
}

bool LockWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Key preview: the lock window sees every key press meant for it or one of
    // its controls before the control does, and passes it on.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(watched);
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : this;
        if (widget == target && (widget == this || isAncestorOf(widget))) {
            auto *key = static_cast<QKeyEvent *>(event);
            handleKey(key->key(), key->nativeVirtualKey(), key->modifiers());
            if (passwordPanel->isVisible() && key->key() == Qt::Key_Escape) {
                passwordCancelClicked();
                return true;
            }
            // Outside a dialog a push button ignores Enter and Return; the
            // panel's buttons take them as a click, as the attendant expects.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                && (widget == passwordOkButton || widget == passwordCancelButton)) {
                static_cast<QPushButton *>(widget)->click();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LockWindow::handleKey(int key, quint32 nativeKey, Qt::KeyboardModifiers modifiers)
{
    const bool ctrlAlt = modifiers.testFlags(Qt::ControlModifier | Qt::AltModifier);
    const bool f4 = key == Qt::Key_F4 || nativeKey == SwitchToConsole4;
    if (!f4 || !ctrlAlt || m_state.exitPassword.isEmpty())
        return;
    passwordEdit->clear();
    passwordPanel->show();
    passwordPanel->raise();
    passwordEdit->setFocus();
}

void LockWindow::passwordOkClicked()
{
    // Nothing is compared during the pause, not even the right password, or
    // guessing would go on unslowed behind it.
    if (m_attemptPaused)
        return;
    // An empty password never opens the way out, even when the server has
    // cleared it while the panel was open.
    if (!m_state.exitPassword.isEmpty() && passwordEdit->text().toLocal8Bit() == m_state.exitPassword) {
        m_wrongPasswords = 0;
        passwordPanel->hide();
        closeProgram();
        return;
    }
    passwordEdit->clear();
    if (++m_wrongPasswords >= MaxPasswordAttempts) {
        startAttemptPause();
        return;
    }
    passwordEdit->setFocus();
}

void LockWindow::startAttemptPause()
{
    m_wrongPasswords = 0;
    m_attemptPaused = true;
    m_attemptPauseEnd.setRemainingTime(m_attemptPause, Qt::PreciseTimer);
    passwordEdit->setEnabled(false);
    passwordOkButton->setEnabled(false);
    passwordPanel->resize(passwordPanel->width(), 121);
    centre(passwordPanel, this);
    attemptsLine->show();
    showAttemptPause();
}

void LockWindow::showAttemptPause()
{
    const qint64 left = m_attemptPauseEnd.remainingTime();
    if (left <= 0) {
        endAttemptPause();
        return;
    }
    const qint64 seconds = (left + 999) / 1000;
    //: Under the password field after too many wrong passwords; %1 is the number of seconds left.
    attemptsLine->setText(tr("Too many attempts. Wait %1 s.").arg(seconds));
    // Again when the number of seconds shown goes down.
    m_attemptPauseTimer->start(std::chrono::milliseconds(left - (seconds - 1) * 1000));
}

void LockWindow::endAttemptPause()
{
    m_attemptPaused = false;
    m_attemptPauseTimer->stop();
    attemptsLine->hide();
    passwordPanel->resize(passwordPanel->width(), 105);
    centre(passwordPanel, this);
    passwordEdit->setEnabled(true);
    passwordOkButton->setEnabled(true);
    if (passwordPanel->isVisible())
        passwordEdit->setFocus();
}

void LockWindow::passwordCancelClicked()
{
    passwordPanel->hide();
}

void LockWindow::backgroundClicked()
{
    passwordPanel->hide();
}

void LockWindow::startClicked()
{
    m_sender.sendToServer("LOGINREQ", QByteArray());
}

void LockWindow::offerStart()
{
    startButton->setVisible(m_state.loginEnabled);
}

void LockWindow::setTime(const QByteArray &text)
{
    m_session.setTime(text);
}

void LockWindow::setPrice(const QByteArray &text)
{
    m_session.setPrice(text);
}

void LockWindow::showLimit(const QByteArray &text)
{
    m_session.showLimit(text);
}

void LockWindow::hideWaitPanel()
{
    waitPanel->hide();
}

void LockWindow::linkStateChanged(ServerLink::State state)
{
    m_session.setServerOffline(state != ServerLink::State::Connected);
    watchOfflineLock();
    // Connected: the host name on the status line, "Initialization ..." gone
    // for good. Anything else: offline. The Start button waits for the next
    // PAY either way.
    hideStartButton();
    if (state == ServerLink::State::Connected) {
        hideWaitPanel();
        showStatus(ServerLink::hostName());
    } else {
        showOffline();
    }
}

void LockWindow::performCommand(Server::Command command, const QByteArray &argument)
{
    qCDebug(lcLock) << "server command" << command;
    using Server::Command;
    switch (command) {
    case Command::Login:
        unlockWorkstation();
        break;
    case Command::Logout:
        lockWorkstation();
        break;
    case Command::Pay:
        offerStart();
        break;
    case Command::OnLogin:
        m_machine.runShellCommand(m_state.onLoginCommand);
        break;
    case Command::OnLogout:
        m_machine.runShellCommand(m_state.onLogoutCommand);
        break;
    case Command::OnUndo:
        m_machine.runShellCommand(m_state.onUndoCommand);
        break;
    case Command::OnPay:
        m_machine.runShellCommand(m_state.onPayCommand);
        break;
    case Command::Time:
        setTime(argument);
        break;
    case Command::Price:
        setPrice(argument);
        break;
    case Command::Limit:
        showLimit(argument);
        break;
    case Command::Message:
        showMessageWindow(argument);
        break;
    case Command::Password:
        m_state.exitPassword = argument;
        break;
    case Command::Reboot:
        m_machine.rebootMachine();
        break;
    case Command::Shutdown:
        m_machine.powerOffMachine();
        break;
    case Command::Kill:
        closeProgram();
        break;
    }
}

void LockWindow::hideStartButton()
{
    startButton->hide();
}

void LockWindow::showLockWindow()
{
    show();
    prepareFirstFrame();
    lockKeeper->hold();
}

void LockWindow::prepareFirstFrame()
{
    // The lock window is mapped, and black (the X server fills it) until it
    // is first drawn when the event loop next runs. What only that drawing
    // needs is done now, after the screen is covered rather than before: the
    // texts measured (the first measuring loads the fonts) and the built-in
    // picture unpacked, unless the configuration chose another.
    if (m_firstFrameReady)
        return;
    m_firstFrameReady = true;
    if (!m_pictureChosen)
        background->setPicture(builtInPicture(QStringLiteral(":/pictures/background.bmp")));
    passwordCaption->adjustSize();
    statusLine->adjustSize();
}

void LockWindow::unlockWorkstation()
{
    startButton->hide();
    passwordPanel->hide();
    m_wrongPasswords = 0; // a running pause goes on to its end
    lockKeeper->release();
    hide();
    m_session.show();
    m_unlocked = true;
    watchOfflineLock();
}

// An open session whose server stays unreachable for OFFLINELOCK is locked
// as at a LOGOUT; the link coming back, or a lock, stops the count.
void LockWindow::watchOfflineLock()
{
    const bool due = m_unlocked && m_state.offlineLockMilliseconds > 0
                     && m_link.state() != ServerLink::State::Connected;
    if (!due)
        m_offlineLockTimer->stop();
    else if (!m_offlineLockTimer->isActive())
        m_offlineLockTimer->start(m_state.offlineLockMilliseconds);
}

void LockWindow::lockWorkstation()
{
    m_unlocked = false;
    m_offlineLockTimer->stop();
    showLockWindow();
    raise();
    activateWindow();
    setFocus();
    const QList<MessageWindow *> windows = messageWindows();
    // A closed window is freed only when the event loop next runs: out of the
    // list at once, so a message that follows in the same read opens a window
    // of its own instead of going into one that is about to go.
    m_messageWindows.clear();
    for (auto it = windows.crbegin(); it != windows.crend(); ++it)
        (*it)->close(); // frees itself
    if (m_confirmation.isVisible())
        m_confirmation.done(LogoutConfirmation::ResultCancel);
    if (m_session.isVisible())
        m_session.hide();
}

void LockWindow::showMessageWindow(const QByteArray &text)
{
    const QList<MessageWindow *> open = messageWindows();
    if (open.size() >= MaxMessageWindows) {
        open.last()->appendMessage(text);
        return;
    }
    m_messageWindows.removeAll(nullptr); // closed ones
    auto *window = new MessageWindow(text);
    m_messageWindows.append(window);
    window->show();
}

QList<MessageWindow *> LockWindow::messageWindows() const
{
    QList<MessageWindow *> open;
    for (const auto &window : m_messageWindows) {
        if (window)
            open.append(window);
    }
    return open;
}

void LockWindow::loadConfiguration()
{
    loadConfigurationFile(configurationFileName(ProgramPath), m_state, *this);
}

void LockWindow::loadBackground(const QByteArray &fileName)
{
    background->hide();
    try {
        const QString name = QFile::decodeName(fileName);
        const QByteArray format = QFileInfo(name).suffix().toLower().toLatin1();
        if (format.isEmpty() || !QImageReader::supportedImageFormats().contains(format))
            throw std::runtime_error("Unknown picture file extension (." + format.toStdString()
                                     + "): " + fileName.toStdString());
        QImageReader reader(name, format);
        reader.setDecideFormatFromContent(false);
        const QImage picture = reader.read();
        if (picture.isNull())
            throw std::runtime_error(fileName.toStdString() + ": "
                                     + reader.errorString().toLocal8Bit().toStdString());
        background->setPicture(picture);
        m_pictureChosen = true;
    } catch (const std::exception &error) {
        logException(error, LogSizeLimit);
    }
    background->show();
}

void LockWindow::setLogoutEnabled(bool enabled)
{
    m_session.setLogoutEnabled(enabled);
}

void LockWindow::setLinkText(const QByteArray &text)
{
    m_session.setLinkText(text);
}

void LockWindow::setTimeRowVisible(bool show)
{
    m_session.setTimeRowVisible(show);
}

void LockWindow::setPriceRowVisible(bool show)
{
    m_session.setPriceRowVisible(show);
}

void LockWindow::setLimitRowVisible(bool show)
{
    m_session.setLimitRowVisible(show);
}
