// Every screen covered while locked, on a real X server whose screen the test
// splits into two monitors and resizes with xrandr, as when monitors are
// plugged in and out.
// Runs on a 2560x1024 virtual display (see tests/CMakeLists.txt).

#include "tools.h"
#include "windows/lockkeeper.h"
#include "windowset.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTest>

class TestScreensX11 : public QObject
{
    Q_OBJECT

private slots:
    void everyScreenCoveredAsMonitorsComeAndGo();
};

void TestScreensX11::everyScreenCoveredAsMonitorsComeAndGo()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QFAIL("needs an X display: run it through tests/with-virtual-display.sh");
    WindowSet w;
    w.controller.lockWorkstation();
    QVERIFY(QTest::qWaitForWindowExposed(&w.lock));
    QTRY_COMPARE(w.lock.geometry(), QRect(0, 0, 2560, 1024)); // one screen: the lock covers it
    QVERIFY(w.lock.lockKeeper()->covers().isEmpty());

    // A second monitor appears while locked: the lock window keeps the
    // primary one and the new one gets a black cover within a raise tick.
    runTool("xrandr", {"--setmonitor", "orbin-left", "1280/338x1024/271+0+0", "screen"});
    runTool("xrandr", {"--setmonitor", "orbin-right", "1280/338x1024/271+1280+0", "none"});
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(w.lock.lockKeeper()->covers().size(), 1, 1500);
    QCOMPARE(w.lock.lockKeeper()->covers().first()->geometry(), QRect(1280, 0, 1280, 1024));
    QCOMPARE(w.lock.geometry(), QGuiApplication::primaryScreen()->geometry());

    // A window that opens there stays under the cover.
    QWidget other;
    QPalette colours = other.palette();
    colours.setColor(QPalette::Window, QColor(255, 0, 255));
    other.setPalette(colours);
    other.setAutoFillBackground(true);
    other.setGeometry(1600, 300, 400, 300);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QVERIFY(other.geometry().center().x() > 1280);
    QTRY_COMPARE_WITH_TIMEOUT(screenPixel(other.geometry().center()), qRgb(0, 0, 0), 1500);

    // The second monitor goes away and the remaining screen changes size (a
    // new mode on the output, which makes the X server announce the change):
    // the cover goes and the lock window follows the primary screen.
    runTool("xrandr", {"--delmonitor", "orbin-right"});
    runTool("xrandr", {"--delmonitor", "orbin-left"});
    runTool("xrandr", {"--newmode", "orbin-test", "90", "1600", "1648", "1776", "1952", "900", "903", "908", "934"});
    runTool("xrandr", {"--addmode", "screen", "orbin-test"});
    runTool("xrandr", {"--output", "screen", "--mode", "orbin-test"});
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(w.lock.lockKeeper()->covers().isEmpty(), 1500);
    QTRY_COMPARE_WITH_TIMEOUT(w.lock.geometry(), QRect(0, 0, 1600, 900), 1500);
    QVERIFY((label(w.lock, "waitPanel")->geometry().center() - QPoint(800, 450)).manhattanLength() <= 2); // still in the middle

    // And back: two monitors again, the cover with them.
    runTool("xrandr", {"--output", "screen", "--mode", "2560x1024"});
    runTool("xrandr", {"--setmonitor", "orbin-left", "1280/338x1024/271+0+0", "screen"});
    runTool("xrandr", {"--setmonitor", "orbin-right", "1280/338x1024/271+1280+0", "none"});
    QTRY_COMPARE_WITH_TIMEOUT(w.lock.lockKeeper()->covers().size(), 1, 5000);

    // Unlocked, nothing covers the screens; locked again, the cover is back.
    w.controller.unlockWorkstation();
    QVERIFY(w.lock.lockKeeper()->covers().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(screenPixel(other.geometry().center()), qRgb(255, 0, 255), 2000);
    w.controller.lockWorkstation();
    QCOMPARE(w.lock.lockKeeper()->covers().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(screenPixel(other.geometry().center()), qRgb(0, 0, 0), 1500);
}

QTEST_MAIN(TestScreensX11)
#include "tst_screens_x11.moc"
