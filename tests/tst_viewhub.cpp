#include "control/daemonlink.h"
#include "control/sessioncontroller.h"
#include "control/viewhub.h"
#include "core/cafestate.h"
#include "net-daemon/daemon.h"
#include "fakescreens.h"
#include "recorders.h"
#include "testkit_views.h"

#include <QSignalSpy>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using Server::Command;


// The daemon's decisions as its views see them over the socket, and what it
// takes from whom.
class ViewHubTest : public QObject
{
    Q_OBJECT

private slots:
    void viewsSeeTheStateAndItsChanges();
    void messagesWaitForTheFirstSessionView();
    void eventsByRole_data();
    void eventsByRole();
    void strangersAreRefused();
    void aViewThatReadsNothingIsDropped();
    void peersAreBounded();
    void aViewShowsWhatTheDaemonDecides();
    void aViewComesBackToARestartedDaemon();
    void aViewTrustsOnlyTheDaemonsAccount();
    void theGuardIsToldOrdersAndTheLockStateOnly();
    void aReleaseUnlocksForGood();
    void theOwnersLookReachesEveryView();
};

void ViewHubTest::viewsSeeTheStateAndItsChanges()
{
    TestDaemon daemon;
    TestView early(daemon.path());
    QVERIFY(early.waitFor("LOCKED"));
    QCOMPARE(early.packets.first(), QByteArray("OFFLINE"));
    // Without HREF in orbin.ini, the web link the session window shows by
    // itself, not an empty one over it.
    QVERIFY(early.packets.contains("WEBLINK www.orbin.app"));

    daemon.controller.performCommand(Command::Pay, {});
    daemon.controller.performCommand(Command::Time, "0:05");
    daemon.controller.performCommand(Command::Message, "Desk\r\nWelcome!");
    daemon.controller.performCommand(Command::Login, {});
    QVERIFY(early.waitFor("UNLOCKED"));
    const qsizetype start = early.packets.indexOf("START 1");
    QVERIFY(start > 0);
    QCOMPARE(early.packets.mid(start),
             (QByteArrayList{"START 1", "TIME 0:05", "MESSAGE Desk\r\nWelcome!", "UNLOCKED"}));

    // A view that comes later (a session window started again) is told the
    // state, not the past: no message, no Start, unlocked last.
    TestView late(daemon.path());
    QVERIFY(late.waitFor("UNLOCKED"));
    QCOMPARE(late.packets.last(), QByteArray("UNLOCKED"));
    QVERIFY(late.packets.contains("TIME 0:05"));
    QVERIFY(late.packets.contains("START 0"));
    QVERIFY(!late.packets.contains("MESSAGE Desk\r\nWelcome!"));

    daemon.controller.performCommand(Command::Logout, {});
    QVERIFY(early.waitFor("LOCKED"));
    QVERIFY(late.waitFor("MESSAGESCLOSED"));
}

// The server's welcome comes with LOGIN, before the session window runs: it
// goes to the first view that can show it, once; what the session's end
// closed is never sent.
void ViewHubTest::messagesWaitForTheFirstSessionView()
{
    TestDaemon daemon;
    daemon.controller.performCommand(Command::Login, {});
    daemon.controller.performCommand(Command::Message, "Desk\r\nof a session, closed at its end");
    daemon.controller.performCommand(Command::Logout, {});
    daemon.controller.performCommand(Command::Login, {});
    for (int i = 0; i < ViewHub::MaxUnseenMessages; ++i)
        daemon.controller.performCommand(Command::Message, "Desk\r\n" + QByteArray::number(i));

    TestView first(daemon.path());
    QVERIFY(first.waitFor("UNLOCKED"));
    // After the state; the newest kept (past a few windows the controller adds
    // to the newest one).
    const qsizetype unlocked = first.packets.indexOf("UNLOCKED");
    QTRY_COMPARE(first.packets.size(), unlocked + 1 + ViewHub::MaxUnseenMessages);
    QCOMPARE(first.packets[unlocked + 1], QByteArray("MESSAGE Desk\r\n0"));
    QVERIFY(first.packets.last().endsWith("Desk\r\n" + QByteArray::number(ViewHub::MaxUnseenMessages - 1)));
    QVERIFY(!first.packets.join('\n').contains("closed at its end"));

    // Seen now: a later view is told the state alone.
    TestView later(daemon.path());
    QVERIFY(later.waitFor("UNLOCKED"));
    QCOMPARE(later.packets.last(), QByteArray("UNLOCKED"));
}

void ViewHubTest::eventsByRole_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("toServer"); // empty: nothing
    QTest::addColumn<bool>("refused");

    QTest::newRow("greeter starts") << "greeter" << QByteArray("START") << QByteArray("LOGINREQ ") << false;
    QTest::newRow("customer cannot start") << "customer" << QByteArray("START") << QByteArray() << true;
    QTest::newRow("customer logs out") << "customer" << QByteArray("LOGOUT") << QByteArray("LOGOUT ") << false;
    QTest::newRow("greeter cannot log out") << "greeter" << QByteArray("LOGOUT") << QByteArray() << true;
    QTest::newRow("customer cannot type the password") << "customer" << QByteArray("PASSWORD x") << QByteArray() << true;
    QTest::newRow("daemon's own account starts") << "daemon" << QByteArray("START") << QByteArray("LOGINREQ ") << false;
    QTest::newRow("daemon's own account logs out") << "daemon" << QByteArray("LOGOUT") << QByteArray("LOGOUT ") << false;
    QTest::newRow("malformed") << "greeter" << QByteArray("START 1") << QByteArray() << true;
    QTest::newRow("a daemon's word") << "customer" << QByteArray("UNLOCKED") << QByteArray() << true;
    QTest::newRow("too long") << "greeter" << "PASSWORD " + QByteArray(30000, 'x') << QByteArray() << true;
    QTest::newRow("the guard says nothing") << "guard" << QByteArray("LOGOUT") << QByteArray() << true;
}

void ViewHubTest::eventsByRole()
{
    QFETCH(QString, role);
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, toServer);
    QFETCH(bool, refused);

    TestDaemon daemon;
    // This test's account plays the role; the others are nobody's.
    daemon.hub.setDaemonAccount(role == QLatin1String("daemon") ? ::geteuid() : ViewHub::NoAccount);
    daemon.hub.setGreeterAccount(role == QLatin1String("greeter") ? ::geteuid() : ViewHub::NoAccount);
    daemon.hub.setCustomerAccount(role == QLatin1String("customer") ? ::geteuid() : ViewHub::NoAccount);
    daemon.hub.setGuardAccount(role == QLatin1String("guard") ? ::geteuid() : ViewHub::NoAccount);
    TestView view(daemon.path());
    QVERIFY(view.waitFor("LOCKED"));
    QVERIFY(view.peer->send(packet));
    if (refused) {
        QVERIFY(view.waitUntilClosed());
        QVERIFY(view.packets.last().startsWith("REFUSED "));
        QVERIFY(daemon.sender.lines.isEmpty());
        QCOMPARE(daemon.terminations, 0);
        // The daemon goes on for the others.
        TestView next(daemon.path());
        QVERIFY(next.waitFor("LOCKED"));
    } else {
        QTRY_COMPARE(daemon.sender.lines, QByteArrayList{toServer});
        QVERIFY(view.peer->isOpen());
    }
}

void ViewHubTest::strangersAreRefused()
{
    TestDaemon daemon;
    daemon.hub.setDaemonAccount(ViewHub::NoAccount);
    TestView stranger(daemon.path());
    QVERIFY(stranger.waitUntilClosed());
    QCOMPARE(stranger.packets.size(), 1); // nothing of the PC's state
    QVERIFY(stranger.packets.first().startsWith("REFUSED account "));
}

void ViewHubTest::aViewThatReadsNothingIsDropped()
{
    TestDaemon daemon;
    // Connected by hand and never read.
    const int silent = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = daemon.path();
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::connect(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    TestView reading(path);
    QTRY_COMPARE(daemon.server.peerCount(), 2);

    // The server's longest lines, again and again: the silent view's queue
    // fills up, and only it is closed.
    const QByteArray text(16000, 't');
    for (int i = 0; i < 200 && daemon.server.peerCount() == 2; ++i) {
        daemon.controller.performCommand(Command::Time, text + QByteArray::number(i));
        QCoreApplication::processEvents(); // the reading view reads
    }
    QTRY_COMPARE(daemon.server.peerCount(), 1);
    QVERIFY(reading.peer->isOpen());
    daemon.controller.performCommand(Command::Time, "last");
    QVERIFY(reading.waitFor("TIME last"));
    ::close(silent);
}

void ViewHubTest::peersAreBounded()
{
    TestDaemon daemon;
    std::vector<std::unique_ptr<TestView>> views;
    for (int i = 0; i < ViewServer::MaxPeers; ++i) {
        views.push_back(std::make_unique<TestView>(daemon.path()));
        QVERIFY(views.back()->waitFor("LOCKED"));
    }
    TestView oneMore(daemon.path());
    QVERIFY(oneMore.waitUntilClosed());
    QVERIFY(oneMore.packets.isEmpty());
    // A place that comes free is taken again.
    views.pop_back();
    QTRY_COMPARE(daemon.server.peerCount(), ViewServer::MaxPeers - 1);
    TestView again(daemon.path());
    QVERIFY(again.waitFor("LOCKED"));
}

// The greeter's and the session window's end: the windows are told what the
// daemon decides, and their clicks reach the server through it.
void ViewHubTest::aViewShowsWhatTheDaemonDecides()
{
    TestDaemon daemon;
    daemon.state.exitPassword = "secret";
    FakeLockScreen lock;
    FakeSessionScreen session;
    FakeMessages messages;
    DaemonLink view(daemon.path(), ::geteuid(), &lock, &session, &messages);
    QSignalSpy lockedChanged(&view, &DaemonLink::lockedChanged);
    view.start();
    QTRY_VERIFY(lock.locked);
    QCOMPARE(lockedChanged.takeFirst(), QVariantList{true});

    daemon.controller.performCommand(Command::Pay, {});
    QTRY_VERIFY(lock.startOffered);
    view.startClicked();
    QTRY_COMPARE(daemon.sender.lines, QByteArrayList{"LOGINREQ "});

    view.passwordShortcutPressed();
    QTRY_VERIFY(lock.panelOpen);
    view.passwordEntered(QStringLiteral("wrong"));
    QTRY_COMPARE(lock.rejected, 1);

    daemon.controller.performCommand(Command::Login, {});
    daemon.controller.performCommand(Command::Price, "1.50");
    daemon.controller.performCommand(Command::Message, "Hello");
    QTRY_COMPARE(session.price, QByteArray("1.50"));
    QVERIFY(!lock.locked);
    QVERIFY(session.shown);
    QCOMPARE(lockedChanged.takeFirst(), QVariantList{false});
    QCOMPARE(messages.windows, QByteArrayList{"Hello"});

    view.webLinkClicked(QStringLiteral("www.example.com"));
    view.logoutConfirmed();
    QTRY_COMPARE(daemon.sender.lines, (QByteArrayList{"LOGINREQ ", "LOGOUT "}));
    QCOMPARE(daemon.machine.links, QByteArrayList{"http://www.example.com"});

    daemon.controller.performCommand(Command::Logout, {});
    QTRY_VERIFY(lock.locked);
    QVERIFY(!session.shown);
    QVERIFY(messages.windows.isEmpty());
}

// The daemon restarted: the view connects again and is told the state anew,
// and what orbin.ini set is applied once, however often it is told.
void ViewHubTest::aViewComesBackToARestartedDaemon()
{
    FakeLockScreen lock;
    FakeSessionScreen session;
    QByteArray path;
    auto daemon = std::make_unique<TestDaemon>();
    path = daemon->path();
    daemon->hub.setTimeRowVisible(false);
    DaemonLink view(path, ::geteuid(), &lock, &session, nullptr);
    QSignalSpy connected(&view, &DaemonLink::connectedChanged);
    view.start();
    QTRY_COMPARE(session.rows, QByteArray("t-"));

    const QString folder = daemon->folder.path();
    daemon->folder.setAutoRemove(false);
    daemon.reset();
    QTRY_VERIFY(!view.isConnected());
    // Said once its next try finds nobody there.
    QTRY_VERIFY(!view.lastError().isEmpty());

    // The next daemon, at the same path, with a session open.
    CafeState state;
    RecordingMachine machine;
    RecordingSender sender;
    ServerLink link(state);
    ViewServer server;
    QByteArray error;
    QVERIFY2(server.listen(path, error), error.constData());
    ViewHub hub(server);
    hub.setTimeRowVisible(false);
    hub.setTime("0:42");
    hub.hideUnlocked();
    QTRY_VERIFY(view.isConnected());
    QTRY_COMPARE(session.time, QByteArray("0:42"));
    QVERIFY(!lock.locked);
    QCOMPARE(session.rows, QByteArray("t-"));
    QDir(folder).removeRecursively();
}

void ViewHubTest::aViewTrustsOnlyTheDaemonsAccount()
{
    TestDaemon daemon;
    FakeLockScreen lock;
    lock.locked = false;
    DaemonLink view(daemon.path(), ::geteuid() + 1, &lock, nullptr, nullptr);
    view.start();
    QTRY_VERIFY(view.lastError().contains("is held by account"));
    QVERIFY(!view.isConnected());
    QVERIFY(!lock.locked); // told nothing
}

// The guard (root) hears what it must carry out, in order, those given
// before it connected too; nothing the views show, no password panel.
void ViewHubTest::theGuardIsToldOrdersAndTheLockStateOnly()
{
    TestDaemon daemon;
    daemon.hub.setDaemonAccount(ViewHub::NoAccount);
    daemon.hub.setGuardAccount(::geteuid());
    GuardMachine machine(daemon.hub);
    machine.runShellCommand("echo before");
    machine.runShellCommand("   "); // nothing to run

    TestView guard(daemon.path());
    QVERIFY(guard.waitFor("RUN echo before"));
    QCOMPARE(guard.packets, (QByteArrayList{"LOCKED", "RUN echo before"}));

    daemon.controller.performCommand(Command::Time, "0:05");
    daemon.controller.performCommand(Command::Message, "Desk\r\nWelcome!");
    daemon.controller.performCommand(Command::Login, {});
    machine.runShellCommand("touch 'a b'");
    machine.openWebLink(QUrl(QStringLiteral("https://example.com/x y")));
    machine.rebootMachine();
    machine.powerOffMachine();
    QVERIFY(guard.waitFor("POWEROFF"));
    QCOMPARE(guard.packets.mid(2), (QByteArrayList{"UNLOCKED", "RUN touch 'a b'", "BROWSE https://example.com/x%20y",
                                                   "REBOOT", "POWEROFF"}));

    // A guard that has gone: the orders wait, within bounds, for the next.
    guard.peer.reset();
    QTRY_COMPARE(daemon.server.peerCount(), 0);
    for (int i = 0; i < ViewHub::MaxWaitingOrders + 5; ++i)
        machine.runShellCommand("echo " + QByteArray::number(i));
    TestView next(daemon.path());
    QVERIFY(next.waitFor("RUN echo " + QByteArray::number(ViewHub::MaxWaitingOrders - 1)));
    QCOMPARE(next.packets.first(), QByteArray("UNLOCKED"));
    QCOMPARE(next.packets.size(), 1 + ViewHub::MaxWaitingOrders);
}

// KILL from the server: the views are unlocked for good, the guard told of
// the release, the link ended; a lock asked later changes nothing.
void ViewHubTest::aReleaseUnlocksForGood()
{
    TestDaemon daemon;
    daemon.hub.setDaemonAccount(ViewHub::NoAccount);
    daemon.hub.setGuardAccount(::geteuid());
    daemon.controller.setTerminate([&] { daemon.hub.release(); });
    TestView guard(daemon.path());
    QVERIFY(guard.waitFor("LOCKED"));

    daemon.controller.performCommand(Command::Kill, {});
    QVERIFY(guard.waitFor("RELEASED"));
    daemon.hub.showLocked();

    daemon.hub.setGuardAccount(ViewHub::NoAccount);
    daemon.hub.setDaemonAccount(::geteuid());
    TestView view(daemon.path());
    QVERIFY(view.waitFor("UNLOCKED"));
    QVERIFY(!view.packets.contains("LOCKED"));
    QCOMPARE(guard.packets, (QByteArrayList{"LOCKED", "RELEASED"}));
}

// The café's name, the look and the logo from orbin.ini: told to a view that
// is connected, and to one that connects later with the rest of the state.
void ViewHubTest::theOwnersLookReachesEveryView()
{
    TestDaemon daemon;
    FakeLockScreen lock;
    FakeSessionScreen session;
    FakeMessages messages;
    DaemonLink view(daemon.path(), ::geteuid(), &lock, &session, &messages);
    view.start();
    QTRY_VERIFY(lock.locked);
    daemon.hub.showCafeName("Net Corner\r\nCafé");
    daemon.hub.setLook(Look::ModernLight);
    daemon.hub.loadLogo("/etc/orbin/logo.png");
    QTRY_COMPARE(lock.logo, QByteArray("/etc/orbin/logo.png"));
    QCOMPARE(lock.cafeName, QByteArray("Net Corner\r\nCafé"));
    QCOMPARE(lock.look, Look::ModernLight);
    QCOMPARE(session.look, Look::ModernLight);
    QCOMPARE(messages.look, Look::ModernLight);

    FakeLockScreen lateLock;
    DaemonLink late(daemon.path(), ::geteuid(), &lateLock, nullptr, nullptr);
    late.start();
    QTRY_VERIFY(lateLock.locked);
    QCOMPARE(lateLock.cafeName, QByteArray("Net Corner\r\nCafé"));
    QCOMPARE(lateLock.look, Look::ModernLight);
    QCOMPARE(lateLock.logo, QByteArray("/etc/orbin/logo.png"));
}

QTEST_GUILESS_MAIN(ViewHubTest)

#include "tst_viewhub.moc"
