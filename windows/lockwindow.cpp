#include "windows/lockwindow.h"

#include "core/logfile.h"
#include "windows/lockkeeper.h"
#include "windows/look.h"
#include "windows/modernlook.h"
#include "windows/x11window.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {
// The key symbol that a standard X keyboard map gives Ctrl+Alt+F4 (switch to
// text console 4); accepted as the same shortcut when the map delivers it.
constexpr quint32 SwitchToConsole4 = 0x1008FE04;

//: The lock window's status line while the PC has no link to the café's server.
constexpr char OfflineText[] = QT_TRANSLATE_NOOP("LockWindow", "* Offline *");

// How long the lock window's picture stays decoded after it was last painted.
constexpr std::chrono::seconds DecodedPictureLife{10};
// The lock window's picture is stretched this many screen rows at a time.
constexpr int PaintBandHeight = 64;

void centre(QWidget *panel, const QWidget *window)
{
    if (!panel)
        return;
    // Top first, then left, as whole pixels rounded toward zero.
    panel->move(panel->x(), (window->height() - panel->height()) / 2);
    panel->move((window->width() - panel->width()) / 2, panel->y());
}

// A picture file, its format chosen by its extension; throws what went wrong.
QImage readPictureFile(const QByteArray &fileName)
{
    const QString name = QFile::decodeName(fileName);
    const QByteArray format = QFileInfo(name).suffix().toLower().toLatin1();
    if (format.isEmpty() || !QImageReader::supportedImageFormats().contains(format))
        throw std::runtime_error("Unknown picture file extension (." + format.toStdString() + "): "
                                 + fileName.toStdString());
    QImageReader reader(name, format);
    reader.setDecideFormatFromContent(false);
    const QImage picture = reader.read();
    if (picture.isNull())
        throw std::runtime_error(fileName.toStdString() + ": " + reader.errorString().toLocal8Bit().toStdString());
    return picture;
}

// The label's text on one line in the largest size up to `pixelSize` that
// fits `width` (down to 12 px; cut with "..." past that), sized to it.
void fitLine(QLabel *label, const QString &text, int pixelSize, bool bold, int width)
{
    const QMargins padding = label->contentsMargins();
    const int room = width - padding.left() - padding.right();
    QFont font = legacyFont(pixelSize, bold);
    while (pixelSize > 12 && QFontMetrics(font).horizontalAdvance(text) > room) {
        pixelSize = std::max(12, pixelSize * 9 / 10);
        font.setPixelSize(pixelSize);
    }
    label->setFont(font);
    label->setText(QFontMetrics(font).elidedText(text, Qt::ElideRight, room));
    label->adjustSize();
}

// The desktop's colours, resolved rather than inherited from the black window.
QPalette desktopPalette()
{
    QPalette desktop = QApplication::palette();
    desktop.setColor(QPalette::Window, desktop.color(QPalette::Window));
    return desktop;
}
} // namespace

StretchedPicture::StretchedPicture(QWidget *parent) : QWidget(parent), m_letGo(new QTimer(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_letGo->setSingleShot(true);
    m_letGo->setInterval(DecodedPictureLife);
    connect(m_letGo, &QTimer::timeout, this, [this] {
        if (m_decode)
            m_decoded = QImage();
    });
}

void StretchedPicture::setPicture(std::function<QImage()> decode, const QImage &decoded)
{
    m_decode = std::move(decode);
    m_decoded = decoded;
    m_letGo->start();
    update();
}

void StretchedPicture::setDecodedPictureLife(std::chrono::milliseconds life)
{
    m_letGo->setInterval(life);
}

void StretchedPicture::setCovering(bool covering, Qt::Alignment anchor)
{
    if (covering == m_covering && anchor == m_anchor)
        return;
    m_covering = covering;
    m_anchor = anchor;
    update();
}

void StretchedPicture::paintEvent(QPaintEvent *event)
{
    if (m_decoded.isNull() && m_decode)
        m_decoded = m_decode();
    m_letGo->start();
    QPainter painter(this);
    if (m_decoded.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Stretched in bands, each from just the picture's rows it samples, made
    // true colour one band at a time: the painter would otherwise convert the
    // whole 256-colour picture for every paint, a small one (the status line
    // changing) too.
    // Where the whole picture goes: the window, or a rectangle of the
    // picture's shape that covers it, centred.
    QRectF whole(rect());
    if (m_covering) {
        const double scale = std::max(double(width()) / m_decoded.width(), double(height()) / m_decoded.height());
        const QSizeF size(m_decoded.width() * scale, m_decoded.height() * scale);
        const double left = m_anchor & Qt::AlignRight ? width() - size.width() : (width() - size.width()) / 2;
        const double top = m_anchor & Qt::AlignBottom ? height() - size.height() : (height() - size.height()) / 2;
        whole = QRectF(QPointF(left, top), size);
    }
    const QRect dirty = event->rect() & rect();
    const double rowsPerPixel = m_decoded.height() / whole.height();
    for (int top = dirty.top(); top <= dirty.bottom(); top += PaintBandHeight) {
        const QRect band(dirty.left(), top, dirty.width(), std::min(PaintBandHeight, dirty.bottom() + 1 - top));
        // Two rows more each side than the band covers: smoothing reads the
        // neighbours of its edge rows.
        const int first = std::max(0, int(std::floor((band.top() - whole.top()) * rowsPerPixel)) - 2);
        const int last = std::min(m_decoded.height() - 1,
                                  int(std::ceil((band.bottom() + 1 - whole.top()) * rowsPerPixel)) + 2);
        const QImage rows = m_decoded.copy(0, first, m_decoded.width(), last - first + 1)
                                    .convertToFormat(m_decoded.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                                 : QImage::Format_RGB32);
        painter.setClipRect(band);
        if (rows.hasAlphaChannel())
            painter.fillRect(band, Qt::black); // what shows through the picture's transparent parts
        painter.drawImage(QRectF(whole.left(), whole.top() + first / rowsPerPixel, whole.width(),
                                 rows.height() / rowsPerPixel),
                          rows);
    }
}

void StretchedPicture::mouseReleaseEvent(QMouseEvent *event)
{
    if (onClick && rect().contains(event->position().toPoint()))
        onClick();
}

LockWindow::LockWindow()
    // Not managed by the window manager: Orbin keeps it above every window
    // itself, pop-ups included, and takes the keyboard by a grab.
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                           | Qt::X11BypassWindowManagerHint)
{
    setObjectName(QStringLiteral("lockWindow"));
    setWindowTitle(QStringLiteral("Orbin"));
    resize(800, 600);

    m_background = new StretchedPicture(this);
    m_background->setObjectName(QStringLiteral("background"));
    m_background->onClick = [this] { closePasswordPanel(); };

    addTexts();
    addControls();

    m_keepOnTopTimer = new QTimer(this);
    m_keepOnTopTimer->setObjectName(QStringLiteral("keepOnTopTimer"));
    m_keepOnTopTimer->setInterval(600);
    connect(m_keepOnTopTimer, &QTimer::timeout, this, &LockWindow::keepOnTopTick);
    m_keepOnTopTimer->start();

    m_lockKeeper = new LockKeeper(this);
    connect(m_lockKeeper, &LockKeeper::grabsChanged, this, &LockWindow::grabsChanged);
    qApp->installEventFilter(this);

    // The panels keep the desktop's colours over the black window.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
    m_waitPanel->setPalette(desktopPalette());
    m_startButton->setPalette(desktopPalette());

    fillBlackUntilDrawn(this);
}

// Over the picture, under every control: what to do now, the café's name
// above it, the time, and the owner's logo.
void LockWindow::addTexts()
{
    // Clicks go through them to the picture.
    // Sized to their texts with the first frame, like the status line.
    const auto addText = [this](const char *name) {
        auto *text = new BackdropLabel(this);
        text->setObjectName(QString::fromLatin1(name));
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        text->setGeometry(0, 0, 0, 0);
        return text;
    };
    m_cafeName = addText("cafeName");
    m_cafeName->hide();
    m_guidance = addText("guidance");
    m_clock = addText("clock");
    m_logo = new QLabel(this);
    m_logo->setObjectName(QStringLiteral("logo"));
    m_logo->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_logo->hide();
    m_clockTimer = new QTimer(this);
    m_clockTimer->setSingleShot(true);
    connect(m_clockTimer, &QTimer::timeout, this, &LockWindow::tickClock);
}

// The controls, above the texts (made after them): Start, the status line,
// the wait panel.
void LockWindow::addControls()
{
    //: Button on the lock screen: asks the café's server to open a session on this PC.
    m_startButton = new QPushButton(tr("Start"), this);
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_startButton->setFocusPolicy(Qt::NoFocus);
    m_startButton->setFont(legacyFont(13, true));
    m_startButton->setGeometry(16, 56, 121, 33);
    m_startButton->hide();
    connect(m_startButton, &QPushButton::clicked, this, &LockWindow::startClicked);

    m_statusLine = new QLabel(this);
    m_statusLine->setObjectName(QStringLiteral("statusLine"));
    m_statusLine->setTextFormat(Qt::PlainText); // the host name and server texts are never markup
    m_statusLine->setAlignment(Qt::AlignCenter);
    m_statusLine->setFont(legacyFont(16));
    m_statusLine->setAutoFillBackground(true);
    QPalette statusColours = m_statusLine->palette();
    statusColours.setColor(QPalette::Window, QColor(0x80, 0x00, 0x00));
    statusColours.setColor(QPalette::WindowText, QColor(0xFF, 0xFF, 0x00));
    m_statusLine->setPalette(statusColours);
    m_statusLine->setGeometry(16, 16, 0, 0); // sized to its text with the first frame
    m_statusLine->hide();

    //: Shown on the lock screen until the PC has found the café's server.
    m_waitPanel = new QLabel(tr("Initialization ..."), this);
    m_waitPanel->setObjectName(QStringLiteral("waitPanel"));
    m_waitPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    m_waitPanel->setAlignment(Qt::AlignCenter);
    m_waitPanel->setAutoFillBackground(true);
    m_waitPanel->setFont(legacyFont(11, true));
    m_waitPanel->setGeometry(256, 320, 289, 65);
}

LockWindow::~LockWindow()
{
    qApp->removeEventFilter(this);
}

void LockWindow::buildPasswordPanel()
{
    if (m_passwordPanel)
        return;
    m_passwordPanel = new QFrame(this);
    m_passwordPanel->setObjectName(QStringLiteral("passwordPanel"));
    m_passwordPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    m_passwordPanel->setAutoFillBackground(true);
    m_passwordPanel->setGeometry(256, 208, 289, 105); // 16 px taller while the attempts line shows
    m_passwordPanel->setFont(legacyFont(11));
    m_passwordPanel->setPalette(desktopPalette());
    m_passwordPanel->hide();

    //: The attendant's password panel; the field follows on the same line (88 px).
    m_passwordCaption = new QLabel(tr("Enter password:"), m_passwordPanel);
    m_passwordCaption->setObjectName(QStringLiteral("passwordCaption"));
    m_passwordCaption->move(24, 26);
    m_passwordCaption->adjustSize();

    m_passwordEdit = new QLineEdit(m_passwordPanel);
    m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    m_passwordEdit->setGeometry(112, 24, 153, 21);
    m_passwordEdit->setEchoMode(QLineEdit::Password); // the screen faces a public room
    connect(m_passwordEdit, &QLineEdit::returnPressed, this, [this] { emit passwordEntered(m_passwordEdit->text()); });

    //: Accepts the attendant's password.
    m_passwordOkButton = new QPushButton(tr("OK"), m_passwordPanel);
    m_passwordOkButton->setObjectName(QStringLiteral("passwordOkButton"));
    m_passwordOkButton->setGeometry(112, 56, 73, 25);
    connect(m_passwordOkButton, &QPushButton::clicked, this, [this] { emit passwordEntered(m_passwordEdit->text()); });

    //: Closes the password panel.
    m_passwordCancelButton = new QPushButton(tr("Cancel"), m_passwordPanel);
    m_passwordCancelButton->setObjectName(QStringLiteral("passwordCancelButton"));
    m_passwordCancelButton->setGeometry(192, 56, 73, 25);
    connect(m_passwordCancelButton, &QPushButton::clicked, this, &LockWindow::closePasswordPanel);
    setTabOrder(m_passwordEdit, m_passwordOkButton);
    setTabOrder(m_passwordOkButton, m_passwordCancelButton);

    m_attemptsLine = new QLabel(m_passwordPanel);
    m_attemptsLine->setObjectName(QStringLiteral("attemptsLine"));
    m_attemptsLine->setTextFormat(Qt::PlainText);
    m_attemptsLine->setGeometry(24, 88, 241, 17);
    m_attemptsLine->hide();
    centrePanels();
}

void LockWindow::showHostName(const QByteArray &name)
{
    m_lockState.linked = true;
    showStatus(QString::fromLocal8Bit(name));
    showGuidance();
}

void LockWindow::showOffline()
{
    m_lockState.linked = false;
    showStatus(tr(OfflineText));
    showGuidance();
}

void LockWindow::showCannotLockNotice()
{
    //: On the status line when the desktop runs Wayland, where no program can lock the screen.
    m_sessionNotice = tr("Wayland session: this PC cannot be locked");
}

void LockWindow::showOutOfOrder(bool outOfOrder)
{
    if (outOfOrder == m_outOfOrder)
        return;
    m_outOfOrder = outOfOrder;
    m_lockState.outOfOrder = outOfOrder;
    showStatus(m_status);
    showGuidance();
}

void LockWindow::showStatus(const QString &text)
{
    m_status = text;
    QString shown = text;
    if (!m_sessionNotice.isEmpty())
        shown = shown.isEmpty() ? m_sessionNotice : m_sessionNotice + QStringLiteral(" | ") + shown;
    //: On the lock screen's status line when the PC refused to start the customer's session; it stays until a session starts.
    const QString outOfOrder = tr("Out of order: no session can start on this PC. Please ask at the desk.");
    if (m_outOfOrder)
        shown = shown.isEmpty() ? outOfOrder : outOfOrder + QStringLiteral(" | ") + shown;
    m_statusLine->setText(QLatin1Char(' ') + shown + QLatin1Char(' '));
    if (m_firstFrameReady)
        m_statusLine->adjustSize();
    m_statusLine->setVisible(!shown.isEmpty());
}

void LockWindow::centrePanels()
{
    centre(m_waitPanel, this);
    centre(m_passwordPanel, this);
    if (isModern(m_look) && m_waitPanel)
        m_waitPanel->move(m_waitPanel->x(), height() * 4 / 5 - m_waitPanel->height() / 2);
    placeTexts();
}

void LockWindow::showEvent(QShowEvent *event)
{
    if (const QScreen *primary = QGuiApplication::primaryScreen())
        setGeometry(primary->geometry());
    centrePanels();
    QWidget::showEvent(event);
    // Shown other than by locking: ready before the first paint as a rule
    // (posted work comes first), or painted again at once.
    QMetaObject::invokeMethod(this, &LockWindow::prepareFirstFrame, Qt::QueuedConnection);
}

void LockWindow::resizeEvent(QResizeEvent *event)
{
    // The primary screen changed size while locked: still the whole window,
    // panels in the middle.
    m_background->setGeometry(rect());
    centrePanels();
    QWidget::resizeEvent(event);
}

void LockWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

void LockWindow::keepOnTopTick()
{
    if (!isLocked())
        return;
    m_lockKeeper->hold(); // covers and lock window raised, grabs retried if not held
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
            if (m_passwordPanel && m_passwordPanel->isVisible() && key->key() == Qt::Key_Escape) {
                closePasswordPanel();
                return true;
            }
            // Outside a dialog a push button ignores Enter and Return; the
            // panel's buttons take them as a click, as the attendant expects.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && m_passwordPanel
                && (widget == m_passwordOkButton || widget == m_passwordCancelButton)) {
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
    if (f4 && ctrlAlt)
        emit passwordShortcutPressed();
}

void LockWindow::openPasswordPanel()
{
    buildPasswordPanel();
    m_passwordEdit->clear();
    m_passwordPanel->show();
    m_passwordPanel->raise();
    m_passwordEdit->setFocus();
}

void LockWindow::closePasswordPanel()
{
    if (m_passwordPanel)
        m_passwordPanel->hide();
}

void LockWindow::rejectPassword()
{
    buildPasswordPanel();
    m_passwordEdit->clear();
    m_passwordEdit->setFocus();
}

void LockWindow::showAttemptPause(qint64 secondsLeft)
{
    buildPasswordPanel();
    if (m_attemptsLine->isHidden()) {
        m_passwordEdit->setEnabled(false);
        m_passwordOkButton->setEnabled(false);
        m_passwordPanel->resize(m_passwordPanel->width(), 121);
        centrePanels();
        m_attemptsLine->show();
    }
    //: Under the password field after too many wrong passwords; %1 is the number of seconds left.
    m_attemptsLine->setText(tr("Too many attempts. Wait %1 s.").arg(secondsLeft));
}

void LockWindow::endAttemptPause()
{
    if (!m_passwordPanel)
        return;
    m_attemptsLine->hide();
    m_passwordPanel->resize(m_passwordPanel->width(), 105);
    centrePanels();
    m_passwordEdit->setEnabled(true);
    m_passwordOkButton->setEnabled(true);
    if (m_passwordPanel->isVisible())
        m_passwordEdit->setFocus();
}

void LockWindow::setStartOffered(bool offered)
{
    m_startButton->setVisible(offered);
    m_lockState.startOffered = offered;
    showGuidance();
}

void LockWindow::hideWaitPanel()
{
    m_waitPanel->hide();
}

void LockWindow::showLocked()
{
    if (m_lockState.sessionStarting) {
        m_lockState.sessionStarting = false;
        showGuidance();
    }
    show();
    prepareFirstFrame();
    m_lockKeeper->hold();
    raise();
    activateWindow();
    setFocus();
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
        m_background->setPicture([] { return builtInPicture(QStringLiteral(":/pictures/background.bmp")); });
    m_statusLine->adjustSize();
    showGuidance();
    tickClock();
}

void LockWindow::hideUnlocked()
{
    m_startButton->hide();
    m_lockState.startOffered = false;
    closePasswordPanel();
    m_lockKeeper->release();
    if (m_keptUntilSessionStarts) {
        m_lockState.sessionStarting = true;
        showGuidance();
        return;
    }
    hide();
}

bool LockWindow::isLocked() const
{
    return isVisible() && !m_lockState.sessionStarting;
}

bool LockWindow::holdsKeyboard() const
{
    return m_lockKeeper->hasKeyboardGrab();
}

void LockWindow::loadBackground(const QByteArray &fileName)
{
    m_background->hide();
    try {
        const QString name = QFile::decodeName(fileName);
        const QByteArray format = QFileInfo(name).suffix().toLower().toLatin1();
        const QImage picture = readPictureFile(fileName);
        // The file as it is now, kept as read: decoded again from these bytes
        // whenever the decoded copy has been let go. Unreadable now, the
        // decoded copy is kept instead.
        QFile file(name);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        std::function<QImage()> decode;
        if (!bytes.isEmpty()) {
            decode = [bytes, format] {
                QBuffer buffer;
                buffer.setData(bytes);
                buffer.open(QIODevice::ReadOnly);
                QImageReader again(&buffer, format);
                again.setDecideFormatFromContent(false);
                return again.read();
            };
        }
        m_background->setPicture(decode, picture);
        m_pictureChosen = true;
        m_background->setCovering(isModern(m_look), Qt::AlignCenter);
    } catch (const std::exception &error) {
        logException(error, LogSizeLimit);
    }
    m_background->show();
}

void LockWindow::showCafeName(const QByteArray &name)
{
    m_cafeNameText = QString::fromUtf8(name).simplified(); // one line, whatever the file holds
    placeTexts();
}

void LockWindow::loadLogo(const QByteArray &fileName)
{
    try {
        m_logo->setPixmap(QPixmap::fromImage(readPictureFile(fileName)));
    } catch (const std::exception &error) {
        logException(error, LogSizeLimit);
    }
    placeTexts();
}

void LockWindow::setLook(Look look)
{
    if (look == m_look)
        return;
    m_look = look;
    m_background->setCovering(isModern(look), m_pictureChosen ? Qt::AlignCenter : Qt::AlignBottom | Qt::AlignRight);
    if (isModern(look)) {
        const LookColours colours = lookColours(look);
        m_startButton->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 12px;"
                           " font-weight: bold; }"
                           "QPushButton:hover { border: 3px solid white; }")
                .arg(colours.accent.name()));
    } else {
        m_startButton->setStyleSheet(QString());
        m_startButton->setFont(legacyFont(13, true));
        m_startButton->setGeometry(16, 56, 121, 33);
    }
    centrePanels();
}

void LockWindow::showGuidance()
{
    m_guidance->setProperty("guidance", int(guidance()));
    placeTexts();
}

void LockWindow::tickClock()
{
    const QTime now = QTime::currentTime();
    m_clock->setProperty("shown", clockText(now));
    placeTexts();
    // Again just after the next minute begins.
    m_clockTimer->start(60000 - now.msecsSinceStartOfDay() % 60000 + 20);
}

// Sizes follow the screen's height, so the texts read alike on any screen;
// nothing is measured before the first frame (the first measuring loads the
// fonts).
void LockWindow::placeTexts()
{
    if (!m_firstFrameReady)
        return;
    const LookColours colours = lookColours(m_look);
    for (BackdropLabel *text : {m_cafeName, m_guidance, m_clock}) {
        text->setBackdrop(colours.backdrop);
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, colours.onBackdrop);
        text->setPalette(palette);
    }
    const int h = height();
    const int room = width() - 32;
    const int pad = std::max(6, h / 90);
    m_guidance->setContentsMargins(pad * 2, pad, pad * 2, pad);
    m_cafeName->setContentsMargins(pad * 2, pad, pad * 2, pad);
    m_clock->setContentsMargins(pad * 2, pad, pad * 2, pad);

    const QString guidanceLine = guidanceText(guidance(), m_startButton->text());
    const QString time = m_clock->property("shown").toString();
    fitLine(m_clock, time, std::clamp(h / 24, 14, 120), true, room / 3);
    m_clock->move(width() - 16 - m_clock->width(), 16);
    m_clock->setVisible(!time.isEmpty());
    m_cafeName->setVisible(!m_cafeNameText.isEmpty());

    if (isModern(m_look)) {
        placeModernTexts();
        return;
    }
    m_logo->hide();
    fitLine(m_guidance, guidanceLine, std::clamp(h / 36, 14, 96), false, room);
    // Centred across, at the top of the lower third: the built-in picture
    // has its name further down on the right.
    m_guidance->move((width() - m_guidance->width()) / 2, h * 5 / 7 - m_guidance->height() / 2);
    if (!m_cafeNameText.isEmpty()) {
        fitLine(m_cafeName, m_cafeNameText, std::clamp(h / 16, 18, 180), true, room);
        m_cafeName->move((width() - m_cafeName->width()) / 2, m_guidance->y() - pad - m_cafeName->height());
    }
}

// The logo, the café's name, what to do and a large Start, down the middle.
void LockWindow::placeModernTexts()
{
    const int h = height();
    const int room = width() - 32;
    const int gap = std::max(8, h / 40);
    int top = h * 3 / 20;
    if (!m_logo->pixmap().isNull()) {
        const QPixmap logo = m_logo->pixmap();
        const QSize shown = logo.size().scaled(QSize(room / 2, h / 5), Qt::KeepAspectRatio).boundedTo(logo.size() * 4);
        m_logo->setScaledContents(true);
        m_logo->setGeometry((width() - shown.width()) / 2, top, shown.width(), shown.height());
        m_logo->show();
        top += shown.height() + gap;
    } else {
        m_logo->hide();
        top = h * 3 / 10;
    }
    if (!m_cafeNameText.isEmpty()) {
        fitLine(m_cafeName, m_cafeNameText, std::clamp(h / 12, 18, 240), true, room);
        m_cafeName->move((width() - m_cafeName->width()) / 2, top);
        top += m_cafeName->height() + gap;
    }
    fitLine(m_guidance, guidanceText(guidance(), m_startButton->text()), std::clamp(h / 28, 14, 96), false, room);
    m_guidance->move((width() - m_guidance->width()) / 2, top);
    top += m_guidance->height() + gap;

    m_startButton->setFont(legacyFont(std::clamp(h / 22, 16, 120), true));
    const QSize start(std::max(width() / 5, QFontMetrics(m_startButton->font()).horizontalAdvance(m_startButton->text()) + 4 * gap),
                      QFontMetrics(m_startButton->font()).height() + gap * 2);
    m_startButton->setGeometry((width() - start.width()) / 2, top, start.width(), start.height());
    // The attendant's panel below all of it, not over the line.
    if (m_passwordPanel) {
        const int panelTop = std::min(top + start.height() + gap, h - m_passwordPanel->height() - 16);
        m_passwordPanel->move((width() - m_passwordPanel->width()) / 2, std::max(0, panelTop));
    }
}
