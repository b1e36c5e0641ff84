#include "endtoend.h"
#include "testkit_views.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>

#include <functional>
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

// The real views on a display of their own, with this test as their daemon:
// they show what the daemon decides and pass on what is done at them.
class ViewsTest : public QObject
{
    Q_OBJECT

private slots:
    void greeter();
    void sessionWindow();
};

// Without a display manager: it only hides where it would start a session.
void ViewsTest::greeter()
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

    // The attendant's keys reach the daemon, which decides.
    // Pressed again until the greeter holds the keyboard.
    runTool("setxkbmap", {"-option", "srvrkeys:none"});
    for (int i = 0; i < 20; ++i) {
        runTool("xdotool", {"key", "ctrl+alt+F4"});
        if (QTest::qWaitFor([&] { return watcher.packets.contains("STATE panel=1"); }, 1000))
            break;
    }
    QVERIFY(watcher.packets.contains("STATE panel=1"));
    // The greeter shows the panel, and clears it after a rejection, when it
    // hears of it, which may be after the watcher does: a password typed
    // before that is typed again.
    auto typePassword = [&](const char *text, const std::function<bool()> &done) {
        for (int i = 0; i < 5; ++i) {
            const qsizetype rejections = watcher.packets.count("WRONGPASSWORD");
            runTool("xdotool", {"type", "--delay", "30", text});
            runTool("xdotool", {"key", "Return"});
            if (QTest::qWaitFor([&] { return done() || watcher.packets.count("WRONGPASSWORD") > rejections; }, 3000)
                && done())
                return true;
        }
        return false;
    };
    QVERIFY2(typePassword("wrong", [&] { return watcher.packets.contains("WRONGPASSWORD"); }),
             watcher.packets.join(" | ").right(300).constData());
    QVERIFY(typePassword("secret", [&] { return daemon->terminations > 0; }));
    QCOMPARE(daemon->terminations, 1);

    // A session opened and ended: the lock goes and comes back.
    daemon->controller.performCommand(Command::Login, {});
    QTRY_VERIFY_WITH_TIMEOUT(shownWindows(greeter).isEmpty(), 10000);
    daemon->controller.performCommand(Command::Logout, {});
    QTRY_VERIFY_WITH_TIMEOUT(!shownWindows(greeter).isEmpty(), 10000);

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

void ViewsTest::sessionWindow()
{
    TestDaemon daemon;
    QProcess session;
    session.setProcessChannelMode(QProcess::ForwardedChannels);
    session.start(QString::fromLocal8Bit(qgetenv("SESSION_BINARY")),
                  {"--socket", QFile::decodeName(daemon.path()), "--daemon-user", thisAccount()});
    QVERIFY(session.waitForStarted());
    auto stop = qScopeGuard([&] {
        session.kill();
        session.waitForFinished();
    });
    QTRY_COMPARE(daemon.server.peerCount(), 1);
    // Locked: the session is about to end; black over it until then.
    QTRY_VERIFY_WITH_TIMEOUT(!lockWindow().isEmpty(), 10000);
    QVERIFY(::sessionWindow().first.isEmpty());

    daemon.controller.performCommand(Command::Time, "0:05");
    daemon.controller.performCommand(Command::Login, {});
    QTRY_VERIFY_WITH_TIMEOUT(!::sessionWindow().first.isEmpty(), 10000);
    QTRY_VERIFY(lockWindow().isEmpty());

    // Logout asks first; "Yes" goes to the daemon, which asks the server.
    const QRect place = ::sessionWindow().second;
    clickAt(place.topLeft() + QPoint(52, 61));
    QTRY_VERIFY(!windows("^Confirmation$").isEmpty());
    const QRect confirmation = windows("^Confirmation$").first().second;
    clickAt(confirmation.topLeft() + QPoint(48 + 36, 64 + 12));
    QTRY_COMPARE(daemon.sender.lines, QByteArrayList{"LOGOUT "});

    daemon.controller.performCommand(Command::Message, "Desk\r\nClosing soon");
    QTRY_VERIFY(!windows("^Message from: Desk$").isEmpty());
    // Framed by the window manager where its title and close box can be seen.
    const QByteArray message = windows("^Message from: Desk$").first().first;
    QTRY_VERIFY2(runTool("xprop", {"-id", QString::fromLatin1(message), "_NET_FRAME_EXTENTS"}).contains("="),
                 "the window manager framed the message window");
    QVERIFY2(screenRect().contains(frameOf(message)),
             qPrintable(QStringLiteral("frame %1,%2 %3x%4").arg(frameOf(message).x()).arg(frameOf(message).y())
                            .arg(frameOf(message).width()).arg(frameOf(message).height())));
    daemon.controller.performCommand(Command::Logout, {});
    QTRY_VERIFY(::sessionWindow().first.isEmpty());
    QTRY_VERIFY(windows("^Message from: Desk$").isEmpty());
    QTRY_VERIFY(!lockWindow().isEmpty());
    QCOMPARE(session.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(ViewsTest)
#include "tst_views_x11.moc"
