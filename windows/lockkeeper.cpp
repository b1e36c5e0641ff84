#include "windows/lockkeeper.h"

#include "core/logfile.h"
#include "windows/x11window.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {
// Windows the window manager does not handle: Orbin stacks them itself, above
// every other window, pop-ups included.
constexpr Qt::WindowFlags UnmanagedFlags = Qt::Window | Qt::FramelessWindowHint
                                           | Qt::WindowStaysOnTopHint
                                           | Qt::X11BypassWindowManagerHint;

QWidget *makeCover()
{
    auto *cover = new QWidget(nullptr, UnmanagedFlags);
    cover->setObjectName(QStringLiteral("cover"));
    cover->setWindowTitle(QStringLiteral("Orbin"));
    QPalette black = cover->palette();
    black.setColor(QPalette::Window, Qt::black);
    cover->setPalette(black);
    cover->setAutoFillBackground(true);
    return cover;
}
} // namespace

LockKeeper::LockKeeper(QWidget *lockWindow) : QObject(lockWindow), m_lockWindow(lockWindow)
{
    // Screens plugged in, out or resized are covered at once, not only at
    // the next tick.
    auto onScreens = [this] {
        if (m_holding)
            matchScreens();
    };
    auto watch = [this, onScreens](QScreen *screen) {
        connect(screen, &QScreen::geometryChanged, this, onScreens);
    };
    for (QScreen *screen : QGuiApplication::screens())
        watch(screen);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [watch, onScreens](QScreen *screen) {
        watch(screen);
        onScreens();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, onScreens);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, onScreens);
    qApp->installEventFilter(this);
    qApp->installNativeEventFilter(this);
    watchTopLevelWindows();
    m_xinputOpcode = XInputOpcode();
}

LockKeeper::~LockKeeper()
{
    qApp->removeNativeEventFilter(this);
    qApp->removeEventFilter(this);
    for (const Cover &cover : m_covers)
        delete cover.window.data();
}

QList<QWidget *> LockKeeper::covers() const
{
    QList<QWidget *> shown;
    for (const Cover &cover : m_covers) {
        if (cover.window && cover.window->isVisible())
            shown.append(cover.window);
    }
    return shown;
}

void LockKeeper::hold()
{
    if (!m_holding)
        m_grabFailureLogged = false;
    m_holding = true;
    matchScreens();
    // Another program may have unmapped the lock window or a cover (any X
    // client can): shown to Qt but not exposed, it is mapped again. Mapping a
    // window that is on its way to the screen already changes nothing.
    for (const Cover &cover : m_covers) {
        if (cover.window->windowHandle() && !cover.window->windowHandle()->isExposed())
            mapAgain(cover.window);
    }
    if (m_lockWindow->windowHandle() && !m_lockWindow->windowHandle()->isExposed())
        mapAgain(m_lockWindow);
    restack();
    takeGrabs();
}

void LockKeeper::restack()
{
    for (const Cover &cover : m_covers)
        cover.window->raise();
    m_lockWindow->raise();
    // Orbin's own pop-ups (the password box's context menu) are opened from
    // the lock window and belong above it, the one in use on top.
    QWidget *activePopup = QApplication::activePopupWidget();
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->windowType() == Qt::Popup && window->isVisible() && window != activePopup)
            window->raise();
    }
    if (activePopup)
        activePopup->raise();
    sendQueuedRequests();
}

bool LockKeeper::isOwnTopLevel(unsigned int window) const
{
    if (window == m_lockWindow->internalWinId())
        return true;
    for (const Cover &cover : m_covers) {
        if (cover.window && window == cover.window->internalWinId())
            return true;
    }
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->windowType() == Qt::Popup && window == widget->internalWinId())
            return true;
    }
    return false;
}

bool LockKeeper::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!m_holding || eventType != "xcb_generic_event_t")
        return false;
    // A grab of the client's ended (it let go, or the window left the
    // screen): asked for again once the events at hand are handled.
    const EndedGrabs ended = grabsEndedBy(message, m_xinputOpcode);
    if (ended.keyboard || ended.pointer) {
        setGrabs(m_keyboardGrabbed && !ended.keyboard, m_pointerGrabbed && !ended.pointer);
        QMetaObject::invokeMethod(this, &LockKeeper::takeGrabs, Qt::QueuedConnection);
        return false;
    }
    if (m_restackPending)
        return false;
    const unsigned int window = StackedWindowOf(message);
    if (window == 0 || isOwnTopLevel(window))
        return false; // our own raising is reported too; it calls for nothing
    // Another window came up or moved among the top-level windows: the
    // lock goes back on top once the events at hand are handled.
    m_restackPending = true;
    QMetaObject::invokeMethod(this, [this] {
        m_restackPending = false;
        if (m_holding)
            restack();
    }, Qt::QueuedConnection);
    return false;
}

void LockKeeper::release()
{
    m_holding = false;
    for (const Cover &cover : m_covers)
        cover.window->hide();
    if (QWindow *window = m_lockWindow->windowHandle()) {
        window->setKeyboardGrabEnabled(false);
        window->setMouseGrabEnabled(false);
    }
    setGrabs(false, false);
}

void LockKeeper::matchScreens()
{
    QScreen *primary = QGuiApplication::primaryScreen();
    if (primary && m_lockWindow->geometry() != primary->geometry())
        m_lockWindow->setGeometry(primary->geometry());

    QList<QScreen *> others = QGuiApplication::screens();
    others.removeAll(primary);
    // Each cover stays on the screen it was made for. Moved to another
    // screen, a window may keep its old size there (Qt 6.8 does), and a
    // cover must never reach past its monitor: one whose screen went, or
    // became the primary one, goes, and a new screen gets a new cover.
    std::erase_if(m_covers, [&others](const Cover &cover) {
        if (cover.screen && others.contains(cover.screen.data()))
            return false;
        delete cover.window.data();
        return true;
    });
    for (QScreen *screen : std::as_const(others)) {
        auto cover = std::find_if(m_covers.begin(), m_covers.end(),
                                  [screen](const Cover &cover) { return cover.screen == screen; });
        if (cover == m_covers.end()) {
            QWidget *window = makeCover();
            window->setScreen(screen);
            cover = m_covers.insert(m_covers.end(), Cover{screen, window});
        }
        if (cover->window->geometry() != screen->geometry())
            cover->window->setGeometry(screen->geometry());
        if (!cover->window->isVisible())
            cover->window->show();
    }
}

bool LockKeeper::eventFilter(QObject *watched, QEvent *event)
{
    // Qt lets go of the grabs when one of Orbin's pop-ups closes, and with
    // them of the lock's: they are asked back at once, not a tick later.
    if (event->type() == QEvent::Hide && m_holding && watched->isWidgetType()
        && static_cast<QWidget *>(watched)->windowType() == Qt::Popup) {
        setGrabs(false, false);
        QMetaObject::invokeMethod(this, &LockKeeper::takeGrabs, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void LockKeeper::takeGrabs()
{
    if (!m_holding)
        return;
    QWindow *window = m_lockWindow->windowHandle();
    if (!window || !window->isExposed()) {
        // Not on the screen: whatever was held went with the mapping.
        setGrabs(false, false);
        return;
    }
    // A grab the X server granted stays the client's until the X server
    // reports it ended (see nativeEventFilter), the lock window leaves the
    // screen, or one of Orbin's pop-ups closes (Qt's ungrab for it ends the
    // lock's too). Until then nothing is asked, so a tick in which nothing
    // moved costs no round trip to the X server. A grab refused is asked
    // for on every tick. (The end of the pointer grab is reported only when
    // the pointer is outside the lock window; no other program can end it.)
    const bool keyboard = m_keyboardGrabbed || window->setKeyboardGrabEnabled(true);
    const bool pointer = m_pointerGrabbed || window->setMouseGrabEnabled(true);
    setGrabs(keyboard, pointer);
    if ((!m_keyboardGrabbed || !m_pointerGrabbed) && !m_grabFailureLogged) {
        m_grabFailureLogged = true;
        logText(QByteArrayLiteral("Another program holds the keyboard or the pointer; the lock "
                                  "stays up and takes them when they are free"),
                LogSizeLimit);
    }
}

void LockKeeper::setGrabs(bool keyboard, bool pointer)
{
    if (keyboard == m_keyboardGrabbed && pointer == m_pointerGrabbed)
        return;
    m_keyboardGrabbed = keyboard;
    m_pointerGrabbed = pointer;
    emit grabsChanged();
}
