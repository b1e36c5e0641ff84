/*
 * Keeps the lock in place beyond the lock window: the window is fitted to the primary screen, each
 * other screen gets a parentless black cover, and keyboard and pointer grabs are asked for. hold()
 * runs on every tick while locked and release() undoes it. Screen signals rerun matchScreens
 * between ticks, but only while m_holding is set. A failed grab is logged once for each locking.
 */
#include "windows/screenguard.h"

#include "core/logfile.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {
// Windows the window manager does not handle: Orbin stacks them itself, above
// every other window, pop-ups included.
constexpr Qt::WindowFlags UnmanagedFlags = Qt::Window | Qt::FramelessWindowHint
                                           | Qt::WindowStaysOnTopHint
                                           | Qt::X11BypassWindowManagerHint;

QWidget *makeCover()
{
    // No parent, so the guard owns each cover and deletes it in its destructor or when screens go
    // away. The black palette with autofill paints the cover without any drawing code.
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

ScreenGuard::ScreenGuard(QWidget *lockWindow) : QObject(lockWindow), m_lockWindow(lockWindow)
{
    // Screens plugged in, out or resized are covered at once, not only at
    // the next tick.
    auto onScreens = [this] {
        // Screen changes while unlocked are ignored; the next hold() matches the screens anyway.
        if (m_holding)
            matchScreens();
    };
    auto watch = [this, onScreens](QScreen *screen) {
        // Connected with this as context, so the connection ends when the guard is destroyed.
        connect(screen, &QScreen::geometryChanged, this, onScreens);
    };
    for (QScreen *screen : QGuiApplication::screens())
        watch(screen);
    // A new screen is watched for resizes and covered at once.
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [watch, onScreens](QScreen *screen) {
        watch(screen);
        onScreens();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, onScreens);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, onScreens);
}

ScreenGuard::~ScreenGuard()
{
    // A cover deleted elsewhere leaves a null QPointer, and deleting null does nothing.
    for (const QPointer<QWidget> &cover : m_covers)
        delete cover.data();
}

QList<QWidget *> ScreenGuard::covers() const
{
    QList<QWidget *> shown;
    for (const QPointer<QWidget> &cover : m_covers) {
        if (cover && cover->isVisible())
            shown.append(cover);
    }
    return shown;
}

void ScreenGuard::hold()
{
    // The flag is reset only when a lock begins, so repeated ticks with a failing grab log a
    // single line.
    if (!m_holding)
        m_grabFailureLogged = false;
    m_holding = true;
    matchScreens();
    // Covers are raised first and the lock window last, so the lock window ends up on top of them.
    for (const QPointer<QWidget> &cover : m_covers)
        cover->raise();
    m_lockWindow->raise();
    takeGrabs();
}

void ScreenGuard::release()
{
    m_holding = false;
    // Covers are hidden, not deleted, and the next hold() shows and reuses them.
    for (const QPointer<QWidget> &cover : m_covers)
        cover->hide();
    if (QWindow *window = m_lockWindow->windowHandle()) {
        window->setKeyboardGrabEnabled(false);
        window->setMouseGrabEnabled(false);
    }
    // Cleared so that the next hold() asks for both grabs again.
    m_keyboardGrabbed = false;
    m_pointerGrabbed = false;
}

void ScreenGuard::matchScreens()
{
    QScreen *primary = QGuiApplication::primaryScreen();
    if (primary && m_lockWindow->geometry() != primary->geometry())
        m_lockWindow->setGeometry(primary->geometry());

    QList<QScreen *> others = QGuiApplication::screens();
    // Covers go to the non-primary screens by index, so when a screen is removed, the covers after
    // it move to the next screens.
    others.removeAll(primary);
    while (m_covers.size() < others.size())
        m_covers.append(makeCover());
    // Covers beyond the screen count are deleted, taken from the end.
    while (m_covers.size() > others.size())
        delete m_covers.takeLast().data();
    for (qsizetype i = 0; i < others.size(); ++i) {
        QWidget *cover = m_covers[i];
        if (cover->geometry() != others[i]->geometry())
            cover->setGeometry(others[i]->geometry());
        if (!cover->isVisible())
            cover->show();
    }
}

void ScreenGuard::takeGrabs()
{
    QWindow *window = m_lockWindow->windowHandle();
    // A grab needs a window that is on the screen; until it is exposed, nothing is asked for, and
    // the next tick tries again.
    if (!window || !window->isExposed())
        return;
    // Only a grab not yet held is asked for, so a granted one is not requested again.
    if (!m_keyboardGrabbed)
        m_keyboardGrabbed = window->setKeyboardGrabEnabled(true);
    if (!m_pointerGrabbed)
        m_pointerGrabbed = window->setMouseGrabEnabled(true);
    if ((!m_keyboardGrabbed || !m_pointerGrabbed) && !m_grabFailureLogged) {
        m_grabFailureLogged = true;
        LogText(QByteArrayLiteral("Another program holds the keyboard or the pointer; the lock "
                                  "stays up and takes them when they are free"),
                LogSizeLimit);
    }
}
