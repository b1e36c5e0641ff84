#include "testkit.h"
#include "testkit_views.h"
#include "tools.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>

#include <pwd.h>

using Server::Command;

namespace {
// The greeter's windows that are on the screen now.
QByteArray shownWindows(const QProcess &greeter)
{
    return runTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(greeter.processId())}).trimmed();
}

QString thisAccount()
{
    return QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
}
} // namespace

// The real greeter on a display of its own, without a display manager, with
// this test as its daemon: it shows what the daemon decides and passes on
// what is typed at it.
class GreeterTest : public QObject
{
    Q_OBJECT

private slots:
    void showsTheDaemonsDecisions();
};

void GreeterTest::showsTheDaemonsDecisions()
{
    auto daemon = std::make_unique<TestDaemon>();
    daemon->state.exitPassword = "secret";
    const QByteArray path = daemon->path();
    daemon->folder.setAutoRemove(false);
    const QString folder = daemon->folder.path();
    auto cleanUp = qScopeGuard([&] { QDir(folder).removeRecursively(); });
    // Sees what the greeter is told, and what the panel does.
    TestView watcher(path);

    QProcess greeter;
    greeter.setProcessChannelMode(QProcess::ForwardedChannels);
    greeter.start(QString::fromLocal8Bit(qgetenv("GREETER_BINARY")),
                  {"--without-display-manager", "--socket", QFile::decodeName(path), "--daemon-user", thisAccount()});
    QVERIFY(greeter.waitForStarted());
    auto stop = qScopeGuard([&] {
        greeter.kill();
        greeter.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(!shownWindows(greeter).isEmpty(), 10000);

    // A session opened and ended: the lock goes and comes back.
    daemon->controller.performCommand(Command::Login, {});
    QTRY_VERIFY_WITH_TIMEOUT(shownWindows(greeter).isEmpty(), 10000);
    daemon->controller.performCommand(Command::Logout, {});
    QTRY_VERIFY_WITH_TIMEOUT(!shownWindows(greeter).isEmpty(), 10000);

    // The attendant's keys reach the daemon, which decides.
    // Pressed again until the greeter holds the keyboard.
    runTool("setxkbmap", {"-option", "srvrkeys:none"});
    for (int i = 0; i < 20 && !watcher.packets.contains("PASSWORD open"); ++i) {
        runTool("xdotool", {"key", "ctrl+alt+F4"});
        QTest::qWaitFor([&] { return watcher.packets.contains("PASSWORD open"); }, 1000);
    }
    QVERIFY(watcher.packets.contains("PASSWORD open"));
    runTool("xdotool", {"type", "--delay", "30", "wrong"});
    runTool("xdotool", {"key", "Return"});
    QVERIFY(watcher.waitFor("PASSWORD reject"));
    runTool("xdotool", {"type", "--delay", "30", "secret"});
    runTool("xdotool", {"key", "Return"});
    QTRY_COMPARE(daemon->terminations, 1);

    // The daemon goes: the greeter stays, locked, and shows the next one's
    // decisions.
    watcher.peer.reset();
    daemon.reset();
    QVERIFY(!shownWindows(greeter).isEmpty());
    TestDaemon next(path);
    next.controller.performCommand(Command::Login, {});
    QTRY_VERIFY_WITH_TIMEOUT(shownWindows(greeter).isEmpty(), 10000);
    QCOMPARE(greeter.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(GreeterTest)
#include "tst_greeter_x11.moc"
