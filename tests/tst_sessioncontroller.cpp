/*
 * Tests SessionController's decisions by wiring it to fake lock, session and message screens and
 * to recorders for the machine and the server link, then feeding it server commands, typed
 * passwords, clicks, link states and the ini file and checking what the fakes recorded and what
 * the log file holds. init removes the ini and the log and builds a fresh Controlled before each
 * test, so nothing carries from one test to the next. Time moves only through passTime, which also
 * makes the controller recompute the attempt pause, so pauses can be checked to the millisecond.
 * Terminate only counts, so the test run survives each time the controller would end the program.
 */
#include "control/sessioncontroller.h"
#include "core/cafestate.h"
#include "core/logfile.h"
#include "fakescreens.h"
#include "recorders.h"
#include "testkit.h"

#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using namespace std::chrono_literals;
using Server::Command;

namespace {
// The controller with fake windows, recorders for the machine and the server,
// a clock moved by hand, and a count of its attempts to end the program.
struct Controlled
{
    // Members are built in declaration order, so the state and the link exist before the
    // controller that is given them; the port goes into the link's settings, and
    // listenerRetriedAtEachLock passes one that is already taken.
    explicit Controlled(quint16 port = 0)
        : link(state, loopbackSettings(port)),
          controller(state, link, sender, machine, lockScreen, sessionScreen, messages)
    {
        // Both are replaced before any test step: a right password or KILL then raises
        // terminations instead of ending the run, and the controller's clock reads the hand-moved
        // `now`.
        controller.setTerminate([this] { ++terminations; });
        controller.setClock([this] { return now; });
    }

    // Listen and broadcast addresses are both the loopback, so the link's traffic stays on this
    // host.
    static LinkSettings loopbackSettings(quint16 port)
    {
        LinkSettings settings;
        settings.port = port;
        settings.listenAddress = Ipv4Address{Ipv4Address::LocalHost};
        settings.broadcastAddress = Ipv4Address{Ipv4Address::LocalHost};
        return settings;
    }

    void type(const char *password) { controller.passwordEntered(QString::fromLatin1(password)); }
    // Moving `now` alone changes nothing shown; updateAttemptPause makes the controller read the
    // clock again, as its own timer would.
    void passTime(std::chrono::milliseconds time)
    {
        now += time;
        controller.updateAttemptPause();
    }

    CafeState state;
    RecordingMachine machine;
    RecordingSender sender;
    ServerLink link;
    FakeLockScreen lockScreen;
    FakeSessionScreen sessionScreen;
    FakeMessages messages;
    SessionController controller;
    std::chrono::milliseconds now{1000000};
    // Each increment is one time the controller would have ended the program.
    int terminations = 0;
};
} // namespace

// The client's decisions without a display: the server's commands, the
// attendant's password, orbin.ini and the link's state, as the windows are
// told them.
class TestSessionController : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void commandsOnTheMachine_data();
    void commandsOnTheMachine();
    void commandsInTheLog_data();
    void commandsInTheLog();
    void commandsDriveTheWindows();
    void startFollowsLoginSetting_data();
    void startFollowsLoginSetting();
    void linkStateShown();
    void offlineLock();
    void messageFloodGoesToNewestWindow();
    void passwordPanel_data();
    void passwordPanel();
    void passwordAttempts_data();
    void passwordAttempts();
    void attemptPauseCountsDown();
    void logoutAsksFirst_data();
    void logoutAsksFirst();
    void webLinkAddress_data();
    void webLinkAddress();
    void startReadsConfigurationOnce();
    void listenerRetriedAtEachLock();
    void waylandNotice_data();
    void waylandNotice();

private:
    ProgramFolder m_dir;
    // Replaced in init, and inside tests that need another port or environment, which rebuilds
    // every fake and the link with it.
    std::unique_ptr<Controlled> m_c;
};

void TestSessionController::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Cleared once for all tests so that running them in a Wayland session does not make each
    // controller show the notice; waylandNotice sets and clears these itself.
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
}

void TestSessionController::init()
{
    // With the ini and log gone, configuration and log checks see only what the current test did.
    QFile::remove(m_dir.filePath(QStringLiteral("orbin.ini")));
    m_dir.removeLog();
    m_c = std::make_unique<Controlled>();
}

void TestSessionController::commandsOnTheMachine_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArrayList>("machine");
    QTest::addColumn<QByteArray>("password");

    const QByteArrayList none;
    // Each row gives a command, its argument, the lines the machine must receive and the exit
    // password afterwards: the ON commands run the texts set in the state, REBOOT and SHUTDOWN
    // reach the machine as its own actions, PASSWORD replaces "old" even with an empty argument,
    // and TIME touches neither.
    QTest::newRow("ONLOGIN") << Command::OnLogin << QByteArray("x") << QByteArrayList{"on login"} << QByteArray("old");
    QTest::newRow("ONLOGOUT") << Command::OnLogout << QByteArray() << QByteArrayList{"on logout"} << QByteArray("old");
    QTest::newRow("ONUNDO") << Command::OnUndo << QByteArray() << QByteArrayList{"on undo"} << QByteArray("old");
    QTest::newRow("ONPAY") << Command::OnPay << QByteArray() << QByteArrayList{"on pay"} << QByteArray("old");
    QTest::newRow("REBOOT") << Command::Reboot << QByteArray("now") << QByteArrayList{"<reboot>"} << QByteArray("old");
    QTest::newRow("SHUTDOWN") << Command::Shutdown << QByteArray() << QByteArrayList{"<power off>"} << QByteArray("old");
    QTest::newRow("PASSWORD") << Command::Password << QByteArray("s3cret") << none << QByteArray("s3cret");
    QTest::newRow("PASSWORD cleared") << Command::Password << QByteArray() << none << QByteArray();
    QTest::newRow("TIME") << Command::Time << QByteArray("00:12") << none << QByteArray("old");
}

void TestSessionController::commandsOnTheMachine()
{
    QFETCH(Command, command);
    QFETCH(QByteArray, argument);
    m_c->state.onLoginCommand = "on login";
    m_c->state.onLogoutCommand = "on logout";
    m_c->state.onUndoCommand = "on undo";
    m_c->state.onPayCommand = "on pay";
    m_c->state.exitPassword = "old";
    // Unlocked first, so the final lock check shows whether the command itself locked.
    m_c->controller.unlockWorkstation();
    m_c->controller.performCommand(command, argument);
    QTEST(m_c->machine.commands, "machine");
    QTEST(m_c->state.exitPassword, "password");
    // None of these commands ends the program.
    QCOMPARE(m_c->terminations, 0);
    // A restart or power-off ends paid time at once: the desktop is covered
    // while the machine goes down.
    QCOMPARE(m_c->lockScreen.locked, command == Command::Reboot || command == Command::Shutdown);
}

// The day in the log: each command that changes what the customer sees or
// pays has its entry, the server's text on one bounded line; the others,
// the attendant's password above all, leave none.
void TestSessionController::commandsInTheLog_data()
{
    // An empty entry means the log must stay empty. MESSAGE's argument is the sender, CRLF, then
    // the text: later CRLFs become " | ", other control bytes become \x escapes (a lone LF gives
    // \x0a), no CRLF at all gives "(no sender)", and 5000 bytes of text are cut to 300 followed by
    // "...".
    QTest::addColumn<Command>("command");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<bool>("startOffered");
    QTest::addColumn<QByteArray>("entry");

    QTest::newRow("LOGIN") << Command::Login << QByteArray() << true << QByteArray("LOGIN: the session is open");
    QTest::newRow("LOGOUT") << Command::Logout << QByteArray() << true
                            << QByteArray("LOGOUT: the session has ended; the PC is locked");
    QTest::newRow("PAY") << Command::Pay << QByteArray() << true << QByteArray("PAY: paid; Start is offered");
    QTest::newRow("PAY, Start off") << Command::Pay << QByteArray() << false
                                    << QByteArray("PAY: paid; Start stays hidden (LOGIN is off in orbin.ini)");
    QTest::newRow("MESSAGE") << Command::Message << QByteArray("Desk\r\nYour time\r\nends soon") << true
                             << QByteArray("MESSAGE from Desk: Your time | ends soon");
    QTest::newRow("MESSAGE, no sender") << Command::Message << QByteArray("hello") << true
                                        << QByteArray("MESSAGE from (no sender): hello");
    QTest::newRow("MESSAGE, control characters")
        << Command::Message << QByteArray("Desk\x1b[2J\r\nline\nfeed\x7f") << true
        << QByteArray("MESSAGE from Desk\\x1b[2J: line\\x0afeed\\x7f");
    QTest::newRow("MESSAGE, long") << Command::Message << "Desk\r\n" + QByteArray(5000, 'x') << true
                                   << "MESSAGE from Desk: " + QByteArray(300, 'x') + "...";
    QTest::newRow("REBOOT") << Command::Reboot << QByteArray() << true << QByteArray("REBOOT: the PC restarts");
    QTest::newRow("SHUTDOWN") << Command::Shutdown << QByteArray() << true << QByteArray("SHUTDOWN: the PC powers off");
    QTest::newRow("KILL") << Command::Kill << QByteArray() << true << QByteArray("KILL: the PC is released; nothing of Orbin decides until the next boot");
    QTest::newRow("PASSWORD") << Command::Password << QByteArray("s3cret") << true << QByteArray();
    QTest::newRow("TIME") << Command::Time << QByteArray("00:12") << true << QByteArray();
    QTest::newRow("ONLOGIN") << Command::OnLogin << QByteArray() << true << QByteArray();
}

void TestSessionController::commandsInTheLog()
{
    QFETCH(Command, command);
    QFETCH(QByteArray, argument);
    QFETCH(bool, startOffered);
    QFETCH(QByteArray, entry);
    // Decides which of the two PAY entries is written.
    m_c->state.loginEnabled = startOffered;
    m_c->controller.performCommand(command, argument);
    const QByteArray log = logContents();
    if (entry.isEmpty()) {
        QVERIFY2(log.isEmpty(), log.constData());
    } else {
        // The entry must end the log, preceded by CRLF and followed by an empty line, and a single
        // blank-line pair shows only one entry was written.
        QVERIFY2(log.endsWith("\r\n" + entry + "\r\n\r\n"), log.constData());
        QCOMPARE(log.count("\r\n\r\n"), 1);
    }
}

void TestSessionController::commandsDriveTheWindows()
{
    SessionController &controller = m_c->controller;
    controller.lockWorkstation();
    QVERIFY(m_c->lockScreen.locked);
    // TIME, PRICE and LIMIT given while locked are kept and reach the session screen when LOGIN
    // opens it; LOGIN's argument plays no part, and LIMIT's empty argument is shown as empty.
    controller.performCommand(Command::Time, "00:42");
    controller.performCommand(Command::Price, "1.50");
    controller.performCommand(Command::Limit, QByteArray());
    controller.performCommand(Command::Login, "ignored");
    QVERIFY(!m_c->lockScreen.locked);
    QVERIFY(m_c->sessionScreen.shown);
    QCOMPARE(m_c->sessionScreen.time, QByteArray("00:42"));
    QCOMPARE(m_c->sessionScreen.price, QByteArray("1.50"));
    QCOMPARE(m_c->sessionScreen.limit, QByteArray());
    controller.performCommand(Command::Login, QByteArray()); // again: nothing changes
    QVERIFY(!m_c->lockScreen.locked && m_c->sessionScreen.shown);

    // The message window gets the argument whole, sender line included.
    controller.performCommand(Command::Message, "Desk\r\nHello");
    QCOMPARE(m_c->messages.windows, QByteArrayList{"Desk\r\nHello"});
    controller.performCommand(Command::Logout, QByteArray());
    QVERIFY(m_c->lockScreen.locked);
    QVERIFY(!m_c->sessionScreen.shown);
    QVERIFY(m_c->messages.windows.isEmpty()); // closed with the lock
    controller.performCommand(Command::Logout, QByteArray()); // again: still locked
    QVERIFY(m_c->lockScreen.locked && !m_c->sessionScreen.shown);

    QCOMPARE(m_c->terminations, 0);
    // KILL ends the program through terminate, and no command in this test sends anything back to
    // the server.
    controller.performCommand(Command::Kill, QByteArray());
    QCOMPARE(m_c->terminations, 1);
    QVERIFY(m_c->sender.lines.isEmpty());
}

void TestSessionController::startFollowsLoginSetting_data()
{
    QTest::addColumn<bool>("loginEnabled");
    QTest::newRow("LOGIN enabled") << true;
    QTest::newRow("LOGIN=DISABLE") << false;
}

void TestSessionController::startFollowsLoginSetting()
{
    QFETCH(bool, loginEnabled);
    m_c->state.loginEnabled = loginEnabled;
    m_c->controller.lockWorkstation();
    m_c->controller.performCommand(Command::Pay, QByteArray());
    // PAY offers Start only when LOGIN is enabled.
    QCOMPARE(m_c->lockScreen.startOffered, loginEnabled);
    m_c->controller.startClicked();
    // Clicking Start sends the request in both rows, since the click reaches the controller
    // whether or not the button was offered.
    QCOMPARE(m_c->sender.lines, QByteArrayList{"LOGINREQ "});
    // Withdrawn by the unlock, back only with the next PAY.
    m_c->controller.unlockWorkstation();
    m_c->controller.lockWorkstation();
    QVERIFY(!m_c->lockScreen.startOffered);
}

// The host name once connected, and "Initialization ..." gone for good;
// offline otherwise; Start withdrawn at every change.
void TestSessionController::linkStateShown()
{
    SessionController &controller = m_c->controller;
    // The status starts offline before any link state arrives.
    QCOMPARE(m_c->lockScreen.status, QByteArray("<offline>"));
    controller.performCommand(Command::Pay, QByteArray());
    QVERIFY(m_c->lockScreen.startOffered);
    // Connected shows the host name, hides the wait panel for good and withdraws the Start that
    // PAY offered.
    controller.linkStateChanged(ServerLink::State::Connected);
    QCOMPARE(m_c->lockScreen.status, ServerLink::hostName());
    QVERIFY(!m_c->lockScreen.waitPanel);
    QVERIFY(!m_c->lockScreen.startOffered);
    QVERIFY(!m_c->sessionScreen.serverOffline);

    controller.performCommand(Command::Pay, QByteArray());
    // Searching again shows offline on both screens and withdraws the Start offered by the second
    // PAY.
    controller.linkStateChanged(ServerLink::State::Searching);
    QCOMPARE(m_c->lockScreen.status, QByteArray("<offline>"));
    QVERIFY(!m_c->lockScreen.startOffered);
    QVERIFY(m_c->sessionScreen.serverOffline);
}

// With OFFLINELOCK, an open session whose server stays away that long is
// locked, and the log says why; a lock stops the count.
void TestSessionController::offlineLock()
{
    // 300 ms is what the log entry below states as 0.005 minutes: 300 / 60000 = 0.005.
    m_c->state.offlineLockMilliseconds = 300;
    SessionController &controller = m_c->controller;
    controller.unlockWorkstation();
    // Found by its object name, so that name must stay as it is for this test.
    const QTimer *count = controller.findChild<QTimer *>(QStringLiteral("offlineLock"));
    QVERIFY(count);
    // Active right after the unlock because the link never connected in this test.
    QVERIFY(count->isActive()); // the link is not connected
    QTRY_VERIFY(m_c->lockScreen.locked);
    QVERIFY(!m_c->sessionScreen.shown);
    QVERIFY(logContents().contains("No server for 0.005 minutes during a session: the PC is locked (OFFLINELOCK)"));

    controller.unlockWorkstation();
    // Each unlock starts the count again and each lock stops it.
    QVERIFY(count->isActive());
    controller.lockWorkstation();
    QVERIFY(!count->isActive());

    // Without OFFLINELOCK, never.
    m_c->state.offlineLockMilliseconds = 0;
    // 0 turns the lock off, so an unlock starts no count.
    controller.unlockWorkstation();
    QVERIFY(!count->isActive());
}

void TestSessionController::messageFloodGoesToNewestWindow()
{
    SessionController &controller = m_c->controller;
    // The expected last text fits only a limit of 20: messages m0 to m18 each get a window, and
    // the twentieth window takes m19 and then the two past the limit, joined with " + ".
    for (int i = 0; i < SessionController::MaxMessageWindows + 2; ++i)
        controller.performCommand(Command::Message, "m" + QByteArray::number(i));
    QCOMPARE(m_c->messages.windows.size(), SessionController::MaxMessageWindows);
    QCOMPARE(m_c->messages.windows.first(), QByteArray("m0"));
    QCOMPARE(m_c->messages.windows.last(), QByteArray("m19 + m20 + m21"));
}

void TestSessionController::passwordPanel_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("quits");
    QTest::addColumn<bool>("clearedWhileOpen"); // the server sends an empty password meanwhile

    // No password set means the shortcut opens nothing; otherwise the comparison is exact, so
    // another case or a trailing blank is rejected, while non-ASCII text typed as a QString
    // matches the same UTF-8 bytes set by the server.
    QTest::newRow("no password") << QByteArray() << "" << false << false << false;
    QTest::newRow("right") << QByteArray("Secret") << "Secret" << true << true << false;
    QTest::newRow("other case") << QByteArray("Secret") << "secret" << true << false << false;
    QTest::newRow("trailing blank") << QByteArray("Secret") << "Secret " << true << false << false;
    QTest::newRow("not ASCII") << QByteArray("Gr\xc3\xbc\xc3\x9f") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f")
                               << true << true << false;
    // A password cleared while the panel is open does not let an empty entry through: it is
    // rejected.
    QTest::newRow("cleared while open, empty typed") << QByteArray("Secret") << "" << true << false << true;
}

void TestSessionController::passwordPanel()
{
    QFETCH(QByteArray, password);
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    QFETCH(bool, quits);
    QFETCH(bool, clearedWhileOpen);

    // Set before the lock, so the shortcut already knows whether there is a password.
    m_c->controller.performCommand(Command::Password, password);
    m_c->controller.lockWorkstation();
    m_c->controller.passwordShortcutPressed();
    QCOMPARE(m_c->lockScreen.panelOpen, opens);
    if (!opens)
        return;
    if (clearedWhileOpen)
        m_c->controller.performCommand(Command::Password, QByteArray()); // never opens the way out
    m_c->controller.passwordEntered(typed);
    // A right password ends the program and closes the panel; a wrong one leaves it open and
    // counts one rejection.
    QCOMPARE(m_c->terminations, quits ? 1 : 0);
    QCOMPARE(m_c->lockScreen.panelOpen, !quits);
    QCOMPARE(m_c->lockScreen.rejected, quits ? 0 : 1);
}

void TestSessionController::passwordAttempts_data()
{
    // w: a wrong password typed, r: the right one (the program ends in the
    // tests' terms), u: the workstation unlocked and locked again, e: the
    // pause waited out. Then the right password is tried once more.
    QTest::addColumn<QByteArray>("steps");
    QTest::addColumn<bool>("paused"); // at that last try, which is then not compared

    // Two wrong stay under the limit and three start the pause; a right password or an unlock
    // resets the count, but a pause already running outlasts the unlock, and once it is waited out
    // the count starts from zero, so three more wrong pause again.
    QTest::newRow("two wrong") << QByteArray("ww") << false;
    QTest::newRow("three wrong") << QByteArray("www") << true;
    QTest::newRow("right one resets") << QByteArray("wwrww") << false;
    QTest::newRow("unlock resets") << QByteArray("wwuww") << false;
    QTest::newRow("pause outlasts an unlock") << QByteArray("wwwu") << true;
    QTest::newRow("pause waited out") << QByteArray("wwwe") << false;
    QTest::newRow("count starts afresh after the pause") << QByteArray("wwweww") << false;
    QTest::newRow("three more pause again") << QByteArray("wwwewww") << true;
}

void TestSessionController::passwordAttempts()
{
    QFETCH(QByteArray, steps);
    QFETCH(bool, paused);

    SessionController &controller = m_c->controller;
    // The default pause is 30 s, which step 'e' relies on: after 29999 ms one second is still
    // shown, and the last 1 ms brings it to 0.
    QCOMPARE(controller.attemptPause(), 30s);
    m_c->state.exitPassword = "Secret";
    controller.lockWorkstation();
    controller.passwordShortcutPressed();
    int rightOnes = 0;
    for (const char step : steps) {
        switch (step) {
        case 'w':
            // Every wrong password is typed outside a pause, so no row lets one be ignored
            // unnoticed.
            QCOMPARE(m_c->lockScreen.pauseSeconds, 0);
            m_c->type("wrong");
            break;
        case 'r':
            m_c->type("Secret");
            QCOMPARE(m_c->terminations, ++rightOnes);
            // Reopened because the right password closed the panel while the program, in the
            // test's terms, went on.
            controller.passwordShortcutPressed();
            break;
        case 'u':
            controller.unlockWorkstation();
            controller.lockWorkstation();
            controller.passwordShortcutPressed();
            break;
        case 'e':
            m_c->passTime(29999ms);
            QCOMPARE(m_c->lockScreen.pauseSeconds, 1);
            m_c->passTime(1ms);
            QCOMPARE(m_c->lockScreen.pauseSeconds, 0);
            break;
        }
    }
    // The last try is made with the panel open; during a pause it is not compared, so nothing ends
    // and the panel stays open.
    QVERIFY(m_c->lockScreen.panelOpen);
    QCOMPARE(m_c->lockScreen.pauseSeconds > 0, paused);

    m_c->type("Secret");
    QCOMPARE(m_c->terminations, rightOnes + (paused ? 0 : 1));
    QCOMPARE(m_c->lockScreen.panelOpen, paused);
}

void TestSessionController::attemptPauseCountsDown()
{
    m_c->state.exitPassword = "Secret";
    SessionController &controller = m_c->controller;
    // Shown seconds are rounded up: 1500 ms left shows 2, 1001 ms still shows 2, 1000 ms shows 1,
    // and 0 shows 0.
    controller.setAttemptPause(1500ms);
    controller.lockWorkstation();
    controller.passwordShortcutPressed();
    for (int i = 0; i < SessionController::MaxPasswordAttempts; ++i)
        m_c->type("wrong");
    QCOMPARE(m_c->lockScreen.pauseSeconds, 2);
    m_c->passTime(499ms);
    QCOMPARE(m_c->lockScreen.pauseSeconds, 2);
    m_c->passTime(1ms);
    QCOMPARE(m_c->lockScreen.pauseSeconds, 1);
    m_c->type("Secret"); // not compared during the pause
    QCOMPARE(m_c->terminations, 0);
    m_c->passTime(1000ms);
    QCOMPARE(m_c->lockScreen.pauseSeconds, 0);
    m_c->type("Secret");
    QCOMPARE(m_c->terminations, 1);

    // On the real clock, its timer ends it.
    Controlled real;
    // No passTime here: the clock is the steady clock, so only the controller's own timer can
    // bring the 200 ms pause, shown as 1, down to 0.
    real.controller.setClock([] { return std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch()); });
    real.controller.setAttemptPause(200ms);
    real.state.exitPassword = "Secret";
    real.controller.passwordShortcutPressed();
    for (int i = 0; i < SessionController::MaxPasswordAttempts; ++i)
        real.type("wrong");
    QCOMPARE(real.lockScreen.pauseSeconds, 1);
    QTRY_COMPARE(real.lockScreen.pauseSeconds, 0);
}

void TestSessionController::logoutAsksFirst_data()
{
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QByteArrayList>("sent");
    // A confirmed logout sends "LOGOUT " to the server; a refused one sends nothing.
    QTest::newRow("yes") << true << QByteArrayList{"LOGOUT "};
    QTest::newRow("no") << false << QByteArrayList();
}

void TestSessionController::logoutAsksFirst()
{
    QFETCH(bool, answer);
    m_c->controller.unlockWorkstation();
    // The fake's answer stands for the customer's reply; the question is asked exactly once either
    // way.
    m_c->sessionScreen.answer = answer;
    m_c->controller.logoutClicked();
    QCOMPARE(m_c->sessionScreen.questions, 1);
    QTEST(m_c->sender.lines, "sent");
    QVERIFY(m_c->sessionScreen.shown); // only the server's LOGOUT locks
    // The log has the customer's request, and only a confirmed one.
    QCOMPARE(logContents().contains("(LOGOUT)\r\n"), answer);
}

void TestSessionController::webLinkAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArrayList>("opened"); // as handed to the machine actions

    QTest::newRow("built-in address") << "www.orbin.app" << QByteArrayList{"http://www.orbin.app"};
    QTest::newRow("configured address") << "cafe.test/menu?table=7" << QByteArrayList{"http://cafe.test/menu?table=7"};
    QTest::newRow("shell characters are the address's") << "cafe.test/a;b&c=$(d)"
                                                         << QByteArrayList{"http://cafe.test/a;b&c=$(d)"};
    QTest::newRow("blank: no address") << "cafe.test/a b;echo x" << QByteArrayList();
    QTest::newRow("empty: no address") << "" << QByteArrayList();
    QTest::newRow("broken host: no address") << "[::1" << QByteArrayList();
}

void TestSessionController::webLinkAddress()
{
    QFETCH(QString, text);
    m_c->controller.webLinkClicked(text);
    QTEST(m_c->machine.links, "opened");
    QCOMPARE(m_c->machine.commands, QByteArrayList()); // nothing through a shell
}

void TestSessionController::startReadsConfigurationOnce()
{
    QFile ini(m_dir.filePath(QStringLiteral("orbin.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // Values are accepted in either case, and each setting reaches its place: SERVER the state and
    // the link, LOGIN turns Start off, HREF the link text, SHOWTIME and LOGOUT the session screen,
    // BACKGROUND the lock screen.
    ini.write("SERVER=10.9.8.7\nLOGIN=disable\nHREF=cafe.test\nSHOWTIME=DISABLE\nLOGOUT=disable\n"
              "BACKGROUND=/pictures/cafe.png\n");
    ini.close();

    SessionController &controller = m_c->controller;
    QVERIFY(!controller.configurationRead());
    controller.start();
    QVERIFY(controller.configurationRead());
    QVERIFY(m_c->lockScreen.locked);
    QCOMPARE(m_c->state.serverHost, QByteArray("10.9.8.7"));
    QCOMPARE(m_c->link.host(), QByteArray("10.9.8.7"));
    QVERIFY(!m_c->state.loginEnabled);
    QCOMPARE(m_c->sessionScreen.linkText, QByteArray("cafe.test"));
    QCOMPARE(m_c->sessionScreen.rows, QByteArray("t-"));
    QVERIFY(!m_c->sessionScreen.logoutEnabled);
    QCOMPARE(m_c->lockScreen.background, QByteArray("/pictures/cafe.png"));

    // Read once a run: a hidden row would take its height off again.
    controller.readConfiguration();
    // The second read, then an unlock and a lock, must leave the rows as the first read set them.
    controller.unlockWorkstation();
    controller.lockWorkstation();
    QCOMPARE(m_c->sessionScreen.rows, QByteArray("t-"));
}

void TestSessionController::listenerRetriedAtEachLock()
{
    // Another program holds the port the link is to listen on.
    QUdpSocket squatter;
    // Port 0 lets the system pick a free port, and DontShareAddress keeps the link from binding it
    // alongside.
    QVERIFY(squatter.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    const quint16 port = squatter.localPort();
    QByteArray bindError;
    {
        QUdpSocket probe;
        // The probe fails on the same port, and its error text is built into the exact line the
        // controller must log.
        QVERIFY(!probe.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress));
        bindError = "\r\nCannot listen for the server on UDP port " + QByteArray::number(port) + ": "
                    + probe.errorString().toLocal8Bit() + "\r\n\r\n";
    }
    // Rebuilt on the taken port, replacing the controller made in init.
    m_c = std::make_unique<Controlled>(port);
    SessionController &controller = m_c->controller;

    // Every lock tries the listener again and logs why it failed.
    const int locks = 3;
    for (int lock = 1; lock <= locks; ++lock) {
        controller.lockWorkstation();
        QVERIFY(m_c->lockScreen.locked);
        QVERIFY(!controller.listenerStarted());
        QVERIFY(!m_c->link.isListening());
        // The count equals the number of locks, so each lock retried and logged once.
        QCOMPARE(logContents().count(bindError), lock);
        controller.unlockWorkstation();
    }

    // Once the port is free, the next lock has the listener, and it hears.
    squatter.close();
    controller.lockWorkstation();
    QVERIFY(controller.listenerStarted());
    QVERIFY(m_c->link.isListening());
    controller.unlockWorkstation();
    controller.lockWorkstation();
    // Once listening, later locks log nothing more, so the count stays at 3.
    QCOMPARE(logContents().count(bindError), locks);
    QSignalSpy linkStates(&m_c->link, &ServerLink::stateChanged);
    QUdpSocket server;
    // On this datagram the link's first state change must be HostKnown.
    QCOMPARE(server.writeDatagram(QByteArrayLiteral("@"), QHostAddress::LocalHost, port), 1); // an answer to a search
    QVERIFY(linkStates.wait());
    QCOMPARE(linkStates.first().first().value<ServerLink::State>(), ServerLink::State::HostKnown);
}

void TestSessionController::waylandNotice_data()
{
    QTest::addColumn<QByteArray>("sessionType");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<bool>("notice");
    QTest::newRow("x11") << QByteArray("x11") << QByteArray() << false;
    QTest::newRow("wayland session") << QByteArray("wayland") << QByteArray() << true;
    QTest::newRow("wayland display") << QByteArray() << QByteArray("wayland-0") << true;
}

void TestSessionController::waylandNotice()
{
    QFETCH(QByteArray, sessionType);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(bool, notice);

    // The old controller goes before the environment changes, so only the one built after qputenv
    // is checked; the guard clears both variables however the test ends.
    m_c.reset();
    const auto unset = qScopeGuard([] {
        qunsetenv("XDG_SESSION_TYPE");
        qunsetenv("WAYLAND_DISPLAY");
    });
    if (!sessionType.isEmpty())
        qputenv("XDG_SESSION_TYPE", sessionType);
    if (!waylandDisplay.isEmpty())
        qputenv("WAYLAND_DISPLAY", waylandDisplay);
    m_c = std::make_unique<Controlled>();
    // Either variable alone brings the notice, once on the lock screen and once in the log, and
    // the status stays offline.
    QCOMPARE(m_c->lockScreen.notices, notice ? 1 : 0);
    QCOMPARE(m_c->lockScreen.status, QByteArray("<offline>"));
    QCOMPARE(logContents().count("log in to an X11 (Xorg) session"), notice ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestSessionController)
#include "tst_sessioncontroller.moc"
