#include "core/cafestate.h"
#include "core/logfile.h"
#include "testkit.h"
#include "tools.h"
#include "windows/lockkeeper.h"
#include "windows/lockwindow.h"
#include "windows/logoutconfirmation.h"
#include "windows/look.h"
#include "windows/sessionwindow.h"
#include "windows/x11window.h"
#include "windowset.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <memory>

namespace {
QString windowId(const QWidget *window)
{
    return QString::number(window->winId());
}

bool isMapped(const QWidget *window)
{
    return runTool("xwininfo", {"-id", windowId(window)}).contains("IsViewable");
}

// The window manager's frame of a window, from the X server: the client's
// place on the screen and the frame extents the window manager announces.
QRect frameOnScreen(const QWidget *window)
{
    const QByteArray info = runTool("xwininfo", {"-id", windowId(window)});
    auto field = [&](const char *name) {
        const qsizetype at = info.indexOf(name);
        return at < 0 ? -1 : info.mid(at + qstrlen(name)).trimmed().split('\n').first().toInt();
    };
    const QByteArray extents = runTool("xprop", {"-id", windowId(window), "_NET_FRAME_EXTENTS"});
    const QList<QByteArray> values = extents.mid(extents.indexOf('=') + 1).trimmed().split(',');
    if (values.size() != 4)
        return {};
    const int left = values[0].trimmed().toInt(), right = values[1].trimmed().toInt();
    const int top = values[2].trimmed().toInt(), bottom = values[3].trimmed().toInt();
    return QRect(field("Absolute upper-left X:") - left, field("Absolute upper-left Y:") - top,
                 field("Width:") + left + right, field("Height:") + top + bottom);
}

// Where a window's top-level (its frame, for a managed window) stands among
// the root window's children as xwininfo lists them, the topmost first; -1
// when not found.
int stackingIndex(const QWidget *window)
{
    QByteArray id = "0x" + QByteArray::number(qulonglong(window->winId()), 16);
    // Walk up to the root's child that holds the window.
    for (int depth = 0; depth < 8; ++depth) {
        const QByteArray tree = runTool("xwininfo", {"-id", QString::fromLatin1(id), "-tree"});
        const qsizetype rootAt = tree.indexOf("Root window id: ");
        const qsizetype parentAt = tree.indexOf("Parent window id: ");
        if (rootAt < 0 || parentAt < 0)
            return -1;
        const QByteArray root = tree.mid(rootAt + 16).split(' ').first();
        const QByteArray parent = tree.mid(parentAt + 18).split(' ').first();
        if (parent == root)
            break;
        id = parent;
    }
    const QByteArray children = runTool("xwininfo", {"-root", "-children"});
    int index = 0;
    for (const QByteArray &line : children.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.startsWith("0x"))
            continue;
        if (trimmed.split(' ').first() == id)
            return index;
        ++index;
    }
    return -1;
}

const QRgb Intruder = qRgb(255, 0, 255);

// Counts the presses of a key that Orbin has no use for, wherever in the
// application they arrive.
class MarkerKey : public QObject
{
public:
    MarkerKey() { qApp->installEventFilter(this); }
    ~MarkerKey() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Pause)
            seen = true;
        return false;
    }
    bool seen = false;
};

// Presses the marker key and waits until the client has it: the X server
// delivers key events in order, so every key sent before has been handled.
bool keysHandled()
{
    MarkerKey marker;
    runTool("xdotool", {"key", "Pause"});
    return QTest::qWaitFor([&marker] { return marker.seen; }, 3000);
}

// Waits for `count` keep-on-top ticks of the lock window: whatever was to
// bring the lock down or put something above it has had those ticks' time.
bool ticksPassed(const LockWindow &lock, int count)
{
    QSignalSpy ticks(keepOnTopTimer(lock), &QTimer::timeout);
    return QTest::qWaitFor([&ticks, count] { return ticks.count() >= count; }, 600 * count + 3000);
}
} // namespace

// The lock window on a real X server with a window manager: stacking, close
// requests, the keyboard shortcut through the X keyboard map, and the real
// program.
class TestLockScreenX11 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void coversScreenAndComesBackOnTop_data();
    void coversScreenAndComesBackOnTop();
    void windowManagerCloseIsRefused();
    void inputGrabbedAndRetakenWhenFree();
    void windowManagerShortcutsReachNothing();
    void ctrlAltF4OpensPasswordPanel();
    void grabsBackAfterPasswordContextMenu();
    void grabLostUnseenIsAskedForEveryTick();
    void grabEndedIsTakenBackAtOnce();
    void unmappedByAnotherProgramComesBack();
    void unlockShowsSessionWindowInCorner();
    void lockClosesMessagesAndConfirmation();

private:
    void waitUntilLockedOnTop();

    ProgramFolder m_dir;
    std::unique_ptr<WindowSet> m_w;
};

void TestLockScreenX11::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QFAIL("needs an X display: run it through tests/with-virtual-display.sh");
    installFontSubstitutes();
    // A keyboard map without the server's own Ctrl+Alt+Fn console switching,
    // so the keys reach the client.
    runTool("setxkbmap", {"-option", "srvrkeys:none"});
}

void TestLockScreenX11::init()
{
    m_w = std::make_unique<WindowSet>();
}

void TestLockScreenX11::cleanup()
{
    m_w.reset();
}

void TestLockScreenX11::waitUntilLockedOnTop()
{
    m_w->controller.lockWorkstation();
    QVERIFY(QTest::qWaitForWindowExposed(&m_w->lock));
    QTRY_COMPARE_WITH_TIMEOUT(m_w->lock.geometry(), m_w->lock.screen()->geometry(), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &m_w->lock, 3000);
}

void TestLockScreenX11::coversScreenAndComesBackOnTop_data()
{
    QTest::addColumn<Qt::WindowFlags>("flags");
    QTest::addColumn<bool>("ticking"); // false: only the X server's notifications can restack
    const auto managed = Qt::WindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    const auto popup = Qt::WindowFlags(Qt::ToolTip | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint);
    QTest::newRow("managed, stays on top, activated") << managed << true;
    QTest::newRow("override-redirect pop-up") << popup << true;
    QTest::newRow("managed, no tick") << managed << false;
    QTest::newRow("override-redirect pop-up, no tick") << popup << false;
}

void TestLockScreenX11::coversScreenAndComesBackOnTop()
{
    QFETCH(Qt::WindowFlags, flags);
    QFETCH(bool, ticking);
    waitUntilLockedOnTop();
    if (!ticking)
        keepOnTopTimer(m_w->lock)->stop();
    const QRect screen = m_w->lock.screen()->geometry();
    QCOMPARE(m_w->lock.x(), 0);
    QCOMPARE(m_w->lock.y(), 0);
    QCOMPARE(label(m_w->lock, "waitPanel")->geometry().center() / 4, m_w->lock.rect().center() / 4);

    QWidget intruder(nullptr, flags);
    QPalette colours = intruder.palette();
    colours.setColor(QPalette::Window, QColor(Intruder));
    intruder.setPalette(colours);
    intruder.setAutoFillBackground(true);
    intruder.setGeometry(screen.width() / 2 - 150, screen.height() / 2 - 150, 300, 300);
    intruder.show();
    QVERIFY(QTest::qWaitForWindowExposed(&intruder));
    runTool("xdotool", {"windowactivate", windowId(&intruder)});
    runTool("xdotool", {"windowraise", windowId(&intruder)});
    QVERIFY(stackingIndex(&intruder) >= 0);

    // The lock window is above it again, on the screen's real stacking order
    // and on its pixels: at once, on the X server's notification, and at the
    // latest on the next raise tick.
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(stackingIndex(&m_w->lock) < stackingIndex(&intruder), 1500);
    QTRY_VERIFY_WITH_TIMEOUT(screenPixel(intruder.geometry().center()) != Intruder, 1500);
    qInfo("above it again after %lld ms", clock.elapsed());
    QVERIFY(m_w->lock.isVisible());
}

void TestLockScreenX11::unmappedByAnotherProgramComesBack()
{
    const QString holder = qEnvironmentVariable("GRAB_HOLDER");
    QVERIFY2(QFile::exists(holder), "GRAB_HOLDER names the grab-holding helper");
    waitUntilLockedOnTop();
    QTRY_VERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab());

    // Any X client may unmap another's window, and the grabs go with it.
    runTool("xdotool", {"windowunmap", windowId(&m_w->lock)});
    QTRY_VERIFY(!m_w->lock.windowHandle()->isExposed());
    QTRY_VERIFY_WITH_TIMEOUT(isMapped(&m_w->lock), 3000);
    QTRY_VERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab());
    QCOMPARE(runTool(holder, {"0"}), QByteArray("refused\n"));
}

void TestLockScreenX11::windowManagerCloseIsRefused()
{
    waitUntilLockedOnTop();
    runTool("wmctrl", {"-i", "-c", windowId(&m_w->lock)});
    runTool("xdotool", {"key", "--clearmodifiers", "alt+F4"});
    QVERIFY(keysHandled());
    QVERIFY(ticksPassed(m_w->lock, 2)); // the window manager's close request came through it
    QVERIFY(m_w->lock.isVisible());
    QVERIFY(isMapped(&m_w->lock));
    QCOMPARE(m_w->terminations, 0);
}

void TestLockScreenX11::inputGrabbedAndRetakenWhenFree()
{
    const QString holder = qEnvironmentVariable("GRAB_HOLDER");
    QVERIFY2(QFile::exists(holder), "GRAB_HOLDER names the grab-holding helper");
    m_dir.removeLog();

    // Another program holds the keyboard when the workstation locks: the lock
    // goes up all the same and takes the grab once it is free.
    QProcess other;
    other.start(holder, {"60"}); // holds until it is ended below
    QVERIFY(other.waitForReadyRead(5000));
    QCOMPARE(other.readAll(), QByteArray("grabbed\n"));
    m_w->controller.lockWorkstation();
    QVERIFY(QTest::qWaitForWindowExposed(&m_w->lock));
    QSignalSpy ticks(keepOnTopTimer(m_w->lock), &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 2, 5000); // two raise ticks with the grab held elsewhere
    QVERIFY(!m_w->lock.lockKeeper()->hasKeyboardGrab());
    QVERIFY(isMapped(&m_w->lock));
    other.kill(); // the X server ends its grab with its connection
    QVERIFY(other.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_w->lock.lockKeeper()->hasKeyboardGrab(), 2000);
    QVERIFY(m_w->lock.lockKeeper()->hasPointerGrab());
    QCOMPARE(logContents().count("Another program holds the keyboard or the pointer"), 1); // once, not per tick

    // Now nobody else can have it, until the workstation is unlocked.
    QCOMPARE(runTool(holder, {"0"}), QByteArray("refused\n"));
    m_w->controller.unlockWorkstation();
    QTRY_COMPARE(runTool(holder, {"0"}), QByteArray("grabbed\n"));
}

void TestLockScreenX11::windowManagerShortcutsReachNothing()
{
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.resize(300, 200);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    waitUntilLockedOnTop();
    QTRY_VERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab());
    for (const char *keys : {"alt+Tab", "super", "alt+F4", "ctrl+alt+Right", "alt+F2"})
        runTool("xdotool", {"key", keys});
    QVERIFY(keysHandled());
    QVERIFY(ticksPassed(m_w->lock, 2));
    QVERIFY(other.isVisible());
    QVERIFY(stackingIndex(&m_w->lock) < stackingIndex(&other));
    QVERIFY(isMapped(&m_w->lock));
    QCOMPARE(QApplication::activeWindow(), &m_w->lock);
    QCOMPARE(m_w->terminations, 0);
}

void TestLockScreenX11::ctrlAltF4OpensPasswordPanel()
{
    waitUntilLockedOnTop();
    runTool("xdotool", {"key", "ctrl+alt+F4"});
    QVERIFY(keysHandled());
    QVERIFY(!passwordPanelShown(m_w->lock)); // no password from the server yet

    m_w->state.exitPassword = "Secret";
    runTool("xdotool", {"key", "ctrl+alt+F4"});
    QTRY_VERIFY_WITH_TIMEOUT(passwordPanelShown(m_w->lock), 2000);
    QTRY_COMPARE(QApplication::focusWidget(), passwordEdit(m_w->lock));

    runTool("xdotool", {"type", "--delay", "20", "secret"});
    runTool("xdotool", {"key", "Return"});
    QTRY_VERIFY(passwordEdit(m_w->lock)->text().isEmpty());
    QVERIFY(keysHandled());
    QCOMPARE(m_w->terminations, 0); // wrong case: the panel stays, emptied
    QVERIFY(passwordPanelShown(m_w->lock));

    runTool("xdotool", {"type", "--delay", "20", "Secret"});
    QTRY_COMPARE(passwordEdit(m_w->lock)->text(), QStringLiteral("Secret")); // shown as bullets
    runTool("xdotool", {"key", "Return"});
    QTRY_COMPARE(m_w->terminations, 1);
}

void TestLockScreenX11::grabsBackAfterPasswordContextMenu()
{
    const QString holder = qEnvironmentVariable("GRAB_HOLDER");
    QVERIFY2(QFile::exists(holder), "GRAB_HOLDER names the grab-holding helper");
    waitUntilLockedOnTop();
    QTRY_VERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab());
    m_w->state.exitPassword = "Secret";
    runTool("xdotool", {"key", "ctrl+alt+F4"});
    QTRY_VERIFY_WITH_TIMEOUT(passwordPanelShown(m_w->lock), 2000);
    QTRY_COMPARE(QApplication::focusWidget(), passwordEdit(m_w->lock));
    runTool("xdotool", {"type", "--delay", "20", "abc"});
    QTRY_COMPARE(passwordEdit(m_w->lock)->text(), QStringLiteral("abc"));

    // The password box's context menu: the ticks leave it working and in
    // sight, and the grabs the client's.
    const QPoint box = passwordEdit(m_w->lock)->mapToGlobal(passwordEdit(m_w->lock)->rect().center());
    runTool("xdotool", {"mousemove", "--sync", QString::number(box.x()), QString::number(box.y())});
    runTool("xdotool", {"click", "3"});
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), 2000);
    QWidget *menu = QApplication::activePopupWidget();
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QSignalSpy ticks(keepOnTopTimer(m_w->lock), &QTimer::timeout);
    QVERIFY(ticks.wait(2000));
    QCOMPARE(QApplication::activePopupWidget(), menu);
    QTRY_VERIFY(stackingIndex(menu) < stackingIndex(&m_w->lock));
    QVERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab());
    QCOMPARE(runTool(holder, {"0"}), QByteArray("refused\n"));
    QMenu *items = qobject_cast<QMenu *>(menu);
    QVERIFY(items);
    QAction *selectAll = nullptr;
    for (QAction *action : items->actions()) {
        if (action->text().startsWith(QLatin1String("Select All")))
            selectAll = action;
    }
    QVERIFY(selectAll);
    const QPoint item = items->mapToGlobal(items->actionGeometry(selectAll).center());
    runTool("xdotool", {"mousemove", "--sync", QString::number(item.x()), QString::number(item.y())});
    QTRY_COMPARE(items->activeAction(), selectAll);
    runTool("xdotool", {"click", "1"});
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QVERIFY(passwordEdit(m_w->lock)->hasSelectedText());

    // Open again, and closed with Escape: that ends the client's grabs in
    // Qt; the lock asks for them back at once, without the tick,
    runTool("xdotool", {"mousemove", "--sync", QString::number(box.x()), QString::number(box.y())});
    runTool("xdotool", {"click", "3"});
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), 2000);
    QVERIFY(QTest::qWaitForWindowExposed(QApplication::activePopupWidget()));
    keepOnTopTimer(m_w->lock)->stop();
    runTool("xdotool", {"key", "Escape"});
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QVERIFY(passwordPanelShown(m_w->lock));
    QTRY_COMPARE(runTool(holder, {"0"}), QByteArray("refused\n"));
    // and holds them from tick to tick.
    keepOnTopTimer(m_w->lock)->start();
    ticks.clear();
    QVERIFY(ticks.wait(2000));
    QCOMPARE(runTool(holder, {"0"}), QByteArray("refused\n"));
    QVERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab());
    QVERIFY(m_w->lock.lockKeeper()->hasPointerGrab());
}

void TestLockScreenX11::grabLostUnseenIsAskedForEveryTick()
{
    const QString holder = qEnvironmentVariable("GRAB_HOLDER");
    QVERIFY2(QFile::exists(holder), "GRAB_HOLDER names the grab-holding helper");
    waitUntilLockedOnTop();
    QTRY_VERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab());

    // The grabs end behind the guard's back and another program takes the
    // keyboard: the next tick's answer says so,
    m_w->lock.windowHandle()->setKeyboardGrabEnabled(false);
    m_w->lock.windowHandle()->setMouseGrabEnabled(false);
    QProcess other;
    other.start(holder, {"3"});
    QVERIFY(other.waitForReadyRead(5000));
    QCOMPARE(other.readAll(), QByteArray("grabbed\n"));
    QSignalSpy ticks(keepOnTopTimer(m_w->lock), &QTimer::timeout);
    QVERIFY(ticks.wait(2000));
    QVERIFY(!m_w->lock.lockKeeper()->hasKeyboardGrab());
    QVERIFY(m_w->lock.lockKeeper()->hasPointerGrab()); // the other program holds only the keyboard

    // and once it lets go, the lock has both again.
    QVERIFY(other.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_w->lock.lockKeeper()->hasKeyboardGrab(), 2000);
    QCOMPARE(runTool(holder, {"0"}), QByteArray("refused\n"));
}

void TestLockScreenX11::grabEndedIsTakenBackAtOnce()
{    const QString holder = qEnvironmentVariable("GRAB_HOLDER");
    QVERIFY2(QFile::exists(holder), "GRAB_HOLDER names the grab-holding helper");
    waitUntilLockedOnTop();
    QTRY_VERIFY(m_w->lock.lockKeeper()->hasKeyboardGrab() && m_w->lock.lockKeeper()->hasPointerGrab());

    // No tick asks for the grabs any more: only the X server's report that
    // one ended can bring it back.
    keepOnTopTimer(m_w->lock)->stop();
    QSignalSpy changes(m_w->lock.lockKeeper(), &LockKeeper::grabsChanged);
    m_w->lock.windowHandle()->setKeyboardGrabEnabled(false);
    sendQueuedRequests(); // Qt leaves the ungrab queued
    QTRY_VERIFY(changes.count() >= 2 && m_w->lock.lockKeeper()->hasKeyboardGrab()
                && m_w->lock.lockKeeper()->hasPointerGrab()); // seen gone, then granted again
    QCOMPARE(runTool(holder, {"0"}), QByteArray("refused\n"));
}

void TestLockScreenX11::unlockShowsSessionWindowInCorner()
{
    waitUntilLockedOnTop();
    m_w->controller.unlockWorkstation();
    QVERIFY(QTest::qWaitForWindowExposed(&m_w->session));
    QTRY_VERIFY(!isMapped(&m_w->lock));
    const QRect screen = m_w->session.screen()->geometry();
    // The whole window, frame included, sits 8 pixels from the right and 32
    // from the bottom.
    QTRY_VERIFY_WITH_TIMEOUT(frameOnScreen(&m_w->session).height() > m_w->session.height(), 5000);
    const QSize outer = frameOnScreen(&m_w->session).size();
    const QPoint corner(screen.width() - outer.width() - 8, screen.height() - outer.height() - 32);
    QTRY_COMPARE(frameOnScreen(&m_w->session).topLeft(), corner);
    m_w->session.move(20, 20);
    QTRY_VERIFY(frameOnScreen(&m_w->session).topLeft() != corner);
    m_w->session.hide();
    m_w->session.show();
    QTRY_COMPARE(frameOnScreen(&m_w->session).topLeft(), corner);

    // Stays on top of an ordinary window.
    QWidget other;
    QPalette colours = other.palette();
    colours.setColor(QPalette::Window, QColor(Intruder));
    other.setPalette(colours);
    other.setAutoFillBackground(true);
    other.setGeometry(screen.adjusted(0, 0, -1, -1));
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    runTool("xdotool", {"windowactivate", "--sync", windowId(&other)});
    QTRY_COMPARE(screenPixel(QPoint(10, 10)), Intruder);
    const QRgb sessionPixel = m_w->session.grab().toImage().pixel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(screenPixel(m_w->session.geometry().topLeft() + QPoint(1, 1)), sessionPixel, 2000);
}

void TestLockScreenX11::lockClosesMessagesAndConfirmation()
{
    waitUntilLockedOnTop();
    m_w->controller.unlockWorkstation();
    m_w->controller.performCommand(Server::Command::Message, "Desk\r\nfirst");
    m_w->controller.performCommand(Server::Command::Message, "Desk\r\nsecond");
    bool asked = false;
    QTimer::singleShot(500, this, [&] {
        asked = m_w->logout.isVisible();
        m_w->controller.lockWorkstation();
    });
    QTest::mouseClick(button(m_w->session, "logoutButton"), Qt::LeftButton);
    QVERIFY(asked);
    QCOMPARE(m_w->logout.result(), int(LogoutConfirmation::ResultCancel));
    QVERIFY(m_w->sender.lines.isEmpty());
    QTRY_VERIFY(m_w->messages.windows().isEmpty());
    QTRY_VERIFY(isMapped(&m_w->lock));
    QVERIFY(!m_w->session.isVisible());
}

QTEST_MAIN(TestLockScreenX11)
#include "tst_lockscreen_x11.moc"
