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
    void eachViewIsSentWhatItDraws_data();
    void eachViewIsSentWhatItDraws();
    void messagesWaitForTheFirstSessionView();
    void aViewPlacesMessagesWhereTheDaemonSays();
    void eventsByRole_data();
    void eventsByRole();
    void strangersAreRefused();
    void aViewThatReadsNothingIsDropped();
    void peersAreBounded();
    void aViewShowsWhatTheDaemonDecides();
    void aFieldSetAgainIsShownAgain();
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
    QVERIFY(early.waitForFirst());
    // The daemon's own account draws both: every field, but the session's
    // values and the web link, which nothing has set yet; locked, offline.
    const auto whole = ViewProtocol::parseToView(early.packets.first());
    QVERIFY(whole && std::holds_alternative<ViewProtocol::StateChange>(*whole));
    const auto unset = ViewRecord::Fields::of(&ViewState::time, &ViewState::price, &ViewState::limit,
                                              &ViewState::webLink);
    QCOMPARE(std::get<ViewProtocol::StateChange>(*whole).fields | unset, ViewRecord::Fields::all());
    QVERIFY((std::get<ViewProtocol::StateChange>(*whole).fields & unset).isEmpty());
    QVERIFY(std::get<ViewProtocol::StateChange>(*whole).state == ViewState{});

    daemon.controller.performCommand(Command::Pay, {});
    daemon.controller.performCommand(Command::Time, "0:05");
    daemon.controller.performCommand(Command::Message, "Desk\r\nWelcome!");
    daemon.controller.performCommand(Command::Login, {});
    QVERIFY(early.waitFor("STATE locked=0 start=0 panel=0"));
    QCOMPARE(early.packets.mid(1), (QByteArrayList{"STATE start=1", "STATE time=0:05", "MESSAGE new Desk\r\nWelcome!",
                                                   "STATE locked=0 start=0 panel=0"}));

    // A view that comes later (a session window started again) is told the
    // state, not the past: no message.
    TestView late(daemon.path());
    QVERIFY(late.waitForFirst());
    QVERIFY(!late.shown.locked);
    QCOMPARE(late.shown.time, QByteArray("0:05"));
    QCOMPARE(late.packets.size(), 1);

    daemon.controller.performCommand(Command::Logout, {});
    QVERIFY(early.waitFor("STATE locked=1"));
    QVERIFY(late.waitFor("MESSAGESCLOSED"));
}

// The greeter's account is sent the lock screen's fields, the customer's the
// session window's; the lock state and the look go to both.
void ViewHubTest::eachViewIsSentWhatItDraws_data()
{
    QTest::addColumn<bool>("greeter");
    QTest::addColumn<QByteArrayList>("told"); // after the whole record

    QTest::newRow("greeter") << true << QByteArrayList{"STATE host=pc07", "STATE look=modern", "STATE locked=1"};
    QTest::newRow("customer") << false << QByteArrayList{"STATE time=0:05", "STATE look=modern", "STATE locked=1"};
}

void ViewHubTest::eachViewIsSentWhatItDraws()
{
    QFETCH(bool, greeter);
    QFETCH(QByteArrayList, told);
    TestDaemon daemon;
    daemon.hub.setDaemonAccount(ViewHub::NoAccount);
    if (greeter)
        daemon.hub.setGreeterAccount(::geteuid());
    else
        daemon.hub.setCustomerAccount(::geteuid());
    TestView view(daemon.path());
    QVERIFY(view.waitForFirst());
    const auto whole = ViewProtocol::parseToView(view.packets.first());
    QVERIFY(whole && std::holds_alternative<ViewProtocol::StateChange>(*whole));
    // Every field the view draws, but those nothing has set.
    const auto unset = ViewRecord::Fields::of(&ViewState::time, &ViewState::price, &ViewState::limit,
                                              &ViewState::webLink);
    const auto drawn = ViewRecord::Fields::drawnBy(greeter ? ViewRecord::LockView : ViewRecord::SessionView);
    QCOMPARE(std::get<ViewProtocol::StateChange>(*whole).fields | unset, drawn | unset);

    daemon.hub.showHostName("pc07");
    daemon.hub.setTime("0:05");
    daemon.hub.setLook(Look::ModernDark);
    daemon.hub.showLocked();
    QVERIFY(view.waitFor("STATE locked=1"));
    QCOMPARE(view.packets.mid(1), told);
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
    QVERIFY(first.waitForFirst());
    QVERIFY(!first.shown.locked);
    // After the record, as the controller placed them: windows of their own
    // up to its bound, the rest in the newest.
    QTRY_COMPARE(first.packets.size(), 1 + ViewHub::MaxUnseenMessages);
    QCOMPARE(first.packets[1], QByteArray("MESSAGE new Desk\r\n0"));
    const int newest = SessionController::MaxMessageWindows - 1;
    QCOMPARE(first.packets[1 + newest], "MESSAGE new Desk\r\n" + QByteArray::number(newest));
    QCOMPARE(first.packets[2 + newest], "MESSAGE newest Desk\r\n" + QByteArray::number(newest + 1));
    QCOMPARE(first.packets.last(), "MESSAGE newest Desk\r\n" + QByteArray::number(ViewHub::MaxUnseenMessages - 1));
    QVERIFY(!first.packets.join('\n').contains("closed at its end"));

    // Seen now: a later view is told the record alone, and a message after it
    // comes next.
    TestView later(daemon.path());
    QVERIFY(later.waitForFirst());
    daemon.controller.performCommand(Command::Message, "Desk\r\nnow");
    QVERIFY(later.waitFor("MESSAGE newest Desk\r\nnow"));
    QCOMPARE(later.packets.size(), 2);
}

// The window a message goes to is the daemon's choice; the view does it,
// even when the customer has closed windows since.
void ViewHubTest::aViewPlacesMessagesWhereTheDaemonSays()
{
    TestDaemon daemon;
    FakeMessages messages;
    DaemonLink view(daemon.path(), ::geteuid(), nullptr, nullptr, &messages);
    view.start();
    QTRY_VERIFY(view.isConnected());
    daemon.controller.performCommand(Command::Login, {});
    for (int i = 0; i < SessionController::MaxMessageWindows + 2; ++i)
        daemon.controller.performCommand(Command::Message, QByteArray::number(i));
    QTRY_COMPARE(messages.windows.size(), SessionController::MaxMessageWindows);
    QTRY_COMPARE(messages.windows.last(), QByteArray("19 + 20 + 21"));

    messages.windows.removeFirst(); // closed by the customer
    daemon.controller.performCommand(Command::Message, "22");
    QTRY_COMPARE(messages.windows.last(), QByteArray("19 + 20 + 21 + 22"));
    QCOMPARE(messages.windows.size(), SessionController::MaxMessageWindows - 1);
    messages.windows.clear(); // every one
    daemon.controller.performCommand(Command::Message, "23");
    QTRY_COMPARE(messages.windows, QByteArrayList{"+ 23"});

    // The session's end closes them: the next has a window of its own.
    daemon.controller.performCommand(Command::Logout, {});
    daemon.controller.performCommand(Command::Message, "after");
    QTRY_COMPARE(messages.windows, QByteArrayList{"after"});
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
    QTest::newRow("a daemon's record") << "customer" << QByteArray("STATE locked=0") << QByteArray() << true;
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
    QVERIFY(view.waitForFirst());
    QVERIFY(view.peer->send(packet));
    if (refused) {
        QVERIFY(view.waitUntilClosed());
        QVERIFY(view.packets.last().startsWith("REFUSED "));
        QVERIFY(daemon.sender.lines.isEmpty());
        QCOMPARE(daemon.terminations, 0);
        // The daemon goes on for the others.
        TestView next(daemon.path());
        QVERIFY(next.waitForFirst());
        QVERIFY(!next.packets.first().startsWith("REFUSED"));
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

    // The longest times, again and again: the silent view's queue fills up,
    // and only it is closed.
    const QByteArray text(ViewRecord::bound(&ViewState::time) - 8, 't');
    for (int i = 0; i < 10000 && daemon.server.peerCount() == 2; ++i) {
        daemon.controller.performCommand(Command::Time, text + QByteArray::number(i));
        QCoreApplication::processEvents(); // the reading view reads
    }
    QTRY_COMPARE(daemon.server.peerCount(), 1);
    QVERIFY(reading.peer->isOpen());
    daemon.controller.performCommand(Command::Time, "last");
    QVERIFY(reading.waitFor("STATE time=last"));
    ::close(silent);
}

void ViewHubTest::peersAreBounded()
{
    TestDaemon daemon;
    std::vector<std::unique_ptr<TestView>> views;
    for (int i = 0; i < ViewServer::MaxPeers; ++i) {
        views.push_back(std::make_unique<TestView>(daemon.path()));
        QVERIFY(views.back()->waitForFirst());
    }
    TestView oneMore(daemon.path());
    QVERIFY(oneMore.waitUntilClosed());
    QVERIFY(oneMore.packets.isEmpty());
    // A place that comes free is taken again.
    views.pop_back();
    QTRY_COMPARE(daemon.server.peerCount(), ViewServer::MaxPeers - 1);
    TestView again(daemon.path());
    QVERIFY(again.waitForFirst());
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
    session.linkText = "www.built-in.example";
    DaemonLink view(daemon.path(), ::geteuid(), &lock, &session, &messages);
    QSignalSpy lockedChanged(&view, &DaemonLink::lockedChanged);
    view.start();
    QTRY_VERIFY(lock.locked);
    QCOMPARE(lockedChanged.takeFirst(), QVariantList{true});
    // No web link in orbin.ini: the window keeps its own.
    QCOMPARE(session.linkText, QByteArray("www.built-in.example"));

    daemon.controller.performCommand(Command::Pay, {});
    QTRY_VERIFY(lock.startOffered);
    view.startClicked();
    QTRY_COMPARE(daemon.sender.lines, QByteArrayList{"LOGINREQ "});

    view.passwordShortcutPressed();
    QTRY_VERIFY(lock.panelOpen);
    view.passwordEntered(QStringLiteral("wrong"));
    QTRY_COMPARE(lock.rejected, 1);
    view.passwordEntered(QStringLiteral("wrong"));
    view.passwordEntered(QStringLiteral("wrong"));
    QTRY_COMPARE(lock.pauseSeconds, 30);
    QCOMPARE(lock.rejected, SessionController::MaxPasswordAttempts);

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

// The attendant cancels the password panel at the greeter, which the daemon
// does not hear of: the next Ctrl+Alt+F4 opens it all the same.
void ViewHubTest::aFieldSetAgainIsShownAgain()
{
    TestDaemon daemon;
    daemon.state.exitPassword = "secret";
    FakeLockScreen lock;
    DaemonLink view(daemon.path(), ::geteuid(), &lock, nullptr, nullptr);
    view.start();
    QTRY_VERIFY(lock.locked);
    view.passwordShortcutPressed();
    QTRY_VERIFY(lock.panelOpen);
    lock.panelOpen = false; // Escape, at the greeter
    view.passwordShortcutPressed();
    QTRY_VERIFY(lock.panelOpen);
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

    daemon.controller.performCommand(Command::Pay, {});
    daemon.controller.performCommand(Command::Kill, {});
    QVERIFY(guard.waitFor("RELEASED"));
    daemon.hub.showLocked();

    daemon.hub.setGuardAccount(ViewHub::NoAccount);
    daemon.hub.setDaemonAccount(::geteuid());
    TestView view(daemon.path());
    QVERIFY(view.waitForFirst());
    QVERIFY(!view.shown.locked);
    QVERIFY(!view.shown.startOffered);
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
