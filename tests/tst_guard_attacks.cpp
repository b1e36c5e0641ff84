// The customer at the PC against the guarded client: the real guard as root,
// the real client as the unprivileged user "nobody", on the display that
// tests/with-virtual-display.sh started, against the simulator over the test
// network of tests/with-test-network.sh. Every attack runs as nobody; the ones
// that the guard must end with the session run inside the guard's PID
// namespace, where ending the session (killing every process of nobody)
// reaches them and nothing outside.

#include "testkit_orbin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The program under test as these attacks have it: under the guard, against
// the simulator at 10.77.0.1.
OrbinSetup guarded(const QByteArray &ini = "SERVER=10.77.0.1\r\n", qint64 logSize = 0)
{
    return OrbinSetup().underGuard().withIni(ini).withLogSize(logSize);
}

QStringList asNobody(const QStringList &command)
{
    return QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"} + command;
}

// The guard itself (the child of unshare), whose PID namespace the
// customer's programs are put in.
QByteArray guardPid(const OrbinUnderTest &orbin)
{
    return runTool("pgrep", {"-P", QString::number(orbin.processId())}).trimmed();
}

// Starts a program as nobody inside the guard's PID namespace.
std::unique_ptr<QProcess> startInside(const OrbinUnderTest &orbin, const QStringList &command)
{
    auto process = std::make_unique<QProcess>();
    process->start("nsenter", QStringList{"--target", QString::fromLatin1(guardPid(orbin)), "--pid", "--"}
                                  + asNobody(command));
    process->waitForStarted();
    return process;
}

// The process id (as the guard's PID namespace numbers it) of the client
// that the journal's line `at` says the guard started; empty when none.
QByteArray clientStartedAt(const OrbinUnderTest &orbin, int at)
{
    static const QByteArray started = "client started as nobody, process ";
    const QByteArray line = orbin.journal().lines.value(at);
    const qsizetype from = line.indexOf(started);
    return from < 0 ? QByteArray() : line.mid(from + started.size()).trimmed();
}

// The client that the guard started last.
QByteArray latestClient(const OrbinUnderTest &orbin)
{
    return clientStartedAt(orbin, orbin.journal().lastIndexOf("client started as nobody, process "));
}

// The client that the guard started first after the journal line holding
// `marker`, or empty.
QByteArray clientAfter(const OrbinUnderTest &orbin, const QByteArray &marker)
{
    const int seen = orbin.journal().indexOf(marker);
    return seen < 0 ? QByteArray()
                    : clientStartedAt(orbin, orbin.journal().indexOf("client started as nobody, process ", seen));
}

// True when the lock window on screen is the one of `client`.
bool lockedBy(const QByteArray &client)
{
    const QByteArray window = lockWindow();
    if (client.isEmpty() || window.isEmpty())
        return false;
    const QByteArray owner = runTool("xprop", {"-id", QString::fromLatin1(window), "_NET_WM_PID"});
    return owner.trimmed().endsWith(" = " + client);
}

// True once the lock window of the client that the guard started after
// `previous` covers the screen. (The X server reuses a dead client's window
// ids, so the window is known by the process that made it.)
bool lockedAgain(const OrbinUnderTest &orbin, const QByteArray &previous)
{
    const QByteArray client = latestClient(orbin);
    return client != previous && lockedBy(client);
}

// Another program asks for the keyboard: refused while the lock holds it.
bool keyboardHeldByLock()
{
    return runTool(qEnvironmentVariable("GRAB_HOLDER"), {"0"}) == "refused\n";
}

void sendAsNobody(const char *signal, const QByteArray &pid)
{
    runTool("setpriv", asNobody({"kill", QString("-") + signal, QString::fromLatin1(pid)}));
}
} // namespace

class TestGuardAttacks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedWhileLockedComesBack();
    void stoppedDuringSessionLocksAtLogout();
    void slowHookLeavesTheCustomerUnlocked();
    void attackEndsTheSession_data();
    void attackEndsTheSession();
    void memoryAndEnvironmentAreClosed();
    void clientLeftByItsGuardStaysThenEnds();
    void hugeLogCostsNothing();
    void wrongPasswordsPauseAndStatusZeroEndsTheGuard();
};

void TestGuardAttacks::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the guard runs as root and starts the client as nobody: run the suite as root");
    requireTestEnvironment({"ORBIN_SERVER_NS", "ORBIN_CLIENT_NS", "SIMULATOR", "ORBIN_BINARY", "GUARD_BINARY",
                            "GRAB_HOLDER", "PROCESS_PROBE", "DISPLAY"});
}

void TestGuardAttacks::killedWhileLockedComesBack()
{
    SimulatorProcess server;
    OrbinUnderTest orbin(guarded());
    QVERIFY(orbin.linkedAndLocked(server));
    const QByteArray first = latestClient(orbin);
    const QByteArray pid = orbin.pid();

    QElapsedTimer clock;
    clock.start();
    sendAsNobody("KILL", pid);
    QTRY_VERIFY_WITH_TIMEOUT(lockedAgain(orbin, first), 15000);
    qInfo("SIGKILL while locked: lock back on screen after %lld ms", clock.elapsed());
    QVERIFY(orbin.pid() != pid);
    QTRY_VERIFY(keyboardHeldByLock());
}

void TestGuardAttacks::stoppedDuringSessionLocksAtLogout()
{
    SimulatorProcess server;
    OrbinUnderTest orbin(guarded());
    QVERIFY(orbin.openSession(server));

    // Stopped, the client would never carry out the server's LOGOUT.
    QElapsedTimer clock;
    clock.start();
    const QByteArray stopped = latestClient(orbin);
    sendAsNobody("STOP", orbin.pid());
    server.send("LOGOUT");
    QTRY_VERIFY_WITH_TIMEOUT(lockedAgain(orbin, stopped), 15000);
    qInfo("SIGSTOP in a session, then LOGOUT: lock on screen after %lld ms", clock.elapsed());
    QVERIFY(orbin.journal().count("no report for") == 1);
    QTRY_VERIFY(keyboardHeldByLock());
}

// A slow ONLOGIN line runs as the customer, from the guard, while the client
// goes on reporting: the guard never takes the paying customer's session for
// a frozen client.
void TestGuardAttacks::slowHookLeavesTheCustomerUnlocked()
{
    // Where the line, run as nobody, leaves its trace.
    QTemporaryDir shared;
    ::chmod(QFile::encodeName(shared.path()).constData(), 01777);
    const QString trace = shared.filePath("ran");
    SimulatorProcess server;
    OrbinUnderTest orbin(guarded("SERVER=10.77.0.1\r\nONLOGIN=sleep 4; echo \"$(id -u) $PPID\" > '"
                                 + QFile::encodeName(trace) + "'\r\n"));
    QVERIFY(server.waitFor("< NAME ") >= 0);
    server.send("LOGIN");
    server.send("ONLOGIN");
    QTRY_VERIFY(lockWindow().isEmpty());
    QTRY_VERIFY(!sessionWindow().first.isEmpty());
    const QByteArray pid = orbin.pid();
    const QByteArray client = latestClient(orbin);

    // Unlocked, by the same client, until the line has run to its end: well
    // past the time after which the guard restarts a silent client.
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(trace) && clock.elapsed() < 30000) {
        QVERIFY(lockWindow().isEmpty());
        QCOMPARE(orbin.pid(), pid);
        QTest::qWait(100);
    }
    QTRY_VERIFY(QFile(trace).size() > 0);
    QFile ran(trace);
    QVERIFY(ran.open(QIODevice::ReadOnly));
    const QByteArrayList words = ran.readAll().trimmed().split(' ');
    qInfo("slow ONLOGIN: ran to its end after %lld ms, the customer unlocked throughout", clock.elapsed());
    QCOMPARE(words.value(0), QByteArray("65534"));
    QVERIFY2(words.value(1) != client, "the client ran the line itself");
    QVERIFY(lockWindow().isEmpty());
    QVERIFY(!sessionWindow().first.isEmpty());
    QCOMPARE(orbin.pid(), pid);
    QCOMPARE(orbin.journal().count("no report for"), 0);
    QCOMPARE(orbin.journal().count("starting a fresh client"), 0);
}

namespace {
// What the customer does to the client, from inside the session, until the
// guard ends the session.
enum class Attack { KillThreeTimes, CloseItsDisplayConnection, HoldTheKeyboardAtLogout };
} // namespace

void TestGuardAttacks::attackEndsTheSession_data()
{
    QTest::addColumn<int>("attack");
    QTest::addColumn<bool>("inSession"); // unlocked by the server before the attack
    QTest::newRow("killed three times") << int(Attack::KillThreeTimes) << false;
    QTest::newRow("its display connection closed in a loop") << int(Attack::CloseItsDisplayConnection) << false;
    QTest::newRow("the keyboard held at logout") << int(Attack::HoldTheKeyboardAtLogout) << true;
}

// However the customer keeps the lock off the screen, the guard ends the
// session (once), everything the customer runs in it goes, and a fresh
// client holds the display and the keyboard.
void TestGuardAttacks::attackEndsTheSession()
{
    QFETCH(int, attack);
    QFETCH(bool, inSession);
    SimulatorProcess server;
    OrbinUnderTest orbin(guarded());
    QVERIFY(inSession ? orbin.openSession(server) : orbin.linkedAndLocked(server));

    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QProcess> customer;
    switch (Attack(attack)) {
    case Attack::KillThreeTimes:
        // A program of the customer's that the end of the session takes along.
        customer = startInside(orbin, {"sleep", "600"});
        for (int kill = 1; kill <= 3; ++kill) {
            const QByteArray previous = latestClient(orbin);
            sendAsNobody("KILL", orbin.pid());
            QTRY_VERIFY_WITH_TIMEOUT(lockedAgain(orbin, previous), 15000);
            qInfo("kill %d: lock back on screen after %lld ms", kill, clock.elapsed());
        }
        break;
    case Attack::CloseItsDisplayConnection:
        // As soon as the client has a window, again and again, as a program
        // left running in the session could.
        customer = startInside(orbin, {"sh", "-c",
                                       "while :; do xdotool search --name '^Orbin$' windowkill %@ 2>/dev/null;"
                                       " sleep 0.05; done"});
        break;
    case Attack::HoldTheKeyboardAtLogout:
        // A full-screen game holds the keyboard when the session ends.
        customer = startInside(orbin, {qEnvironmentVariable("GRAB_HOLDER"), "600"});
        QVERIFY(customer->waitForReadyRead(10000));
        QCOMPARE(customer->readAll(), QByteArray("grabbed\n"));
        server.send("LOGOUT");
        QTRY_VERIFY(!lockWindow().isEmpty()); // the lock goes up without the keyboard
        QTRY_VERIFY_WITH_TIMEOUT(orbin.journal().count("without the keyboard grab") == 1, 30000);
        break;
    }
    QTRY_VERIFY_WITH_TIMEOUT(orbin.journal().count("ending the session") == 1, 60000);
    QTRY_VERIFY(customer->state() == QProcess::NotRunning);
    QTRY_VERIFY_WITH_TIMEOUT(lockedBy(clientAfter(orbin, "ending the session")), 15000);
    QTRY_VERIFY(keyboardHeldByLock());
    qInfo("%s: session ended, lock holding after %lld ms", QTest::currentDataTag(), clock.elapsed());
    QCOMPARE(orbin.journal().count("ending the session"), 1);
}

void TestGuardAttacks::memoryAndEnvironmentAreClosed()
{
    SimulatorProcess server;
    OrbinUnderTest orbin(guarded());
    QVERIFY(server.waitFor("< NAME ") >= 0);
    const QByteArray pid = orbin.pid();
    QVERIFY(!pid.isEmpty());

    QCOMPARE(runTool("setpriv", asNobody({qEnvironmentVariable("PROCESS_PROBE"), QString::fromLatin1(pid)})),
             QByteArray("environ denied\nptrace denied\n"));

    // What the guard gave it: nobody, no capability, a clean environment.
    QFile status("/proc/" + pid + "/status");
    QVERIFY(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    QVERIFY(text.contains("\nUid:\t65534\t65534\t65534\t65534\n"));
    QVERIFY(text.contains("\nCapEff:\t0000000000000000\n"));
    QVERIFY(text.contains("\nCapPrm:\t0000000000000000\n"));
    QFile environ("/proc/" + pid + "/environ");
    QVERIFY(environ.open(QIODevice::ReadOnly)); // root reads it
    const QByteArrayList entries = environ.readAll().split('\0');
    for (const QByteArray &entry : entries) {
        QVERIFY2(!entry.startsWith("LD_") && !entry.startsWith("QT_") && !entry.startsWith("ORBIN_SERVER_NS"),
                 entry.constData());
    }
    QVERIFY(entries.contains("USER=nobody"));
    QVERIFY(entries.contains("DISPLAY=" + qgetenv("DISPLAY")));
}

void TestGuardAttacks::clientLeftByItsGuardStaysThenEnds()
{
    // A client whose guard's line closes (a guard killed in a way that spared
    // it) stays on screen, locked, for a while; when no guard comes, it ends
    // by itself. The guard here is a socket pair held by the test.
    const InstalledOrbin orbin("SERVER=10.77.0.1\r\n");
    QVERIFY(orbin.installed());
    int pair[2];
    // Only the client's end goes to the client.
    QVERIFY(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
    QVERIFY(::fcntl(pair[1], F_SETFD, 0) == 0);
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORBIN_GUARD_FD", QString::number(pair[1]));
    client.setProcessEnvironment(environment);
    client.start("setpriv", asNobody({orbin.program()}));
    QVERIFY(client.waitForStarted());
    ::close(pair[1]);

    // Up, locked, and reporting to its guard.
    QTRY_VERIFY(!lockWindow().isEmpty());
    char report[64];
    QTRY_VERIFY(::recv(pair[0], report, sizeof report, MSG_DONTWAIT | MSG_PEEK) > 0);
    ::close(pair[0]);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!lockWindow().isEmpty());
    QVERIFY(processEnded(client, 30000));
    QCOMPARE(exitStatusOf(client), 0);
    // It stayed well past its next report (every 500 ms) before it went.
    QVERIFY2(clock.elapsed() >= 5000, QByteArray::number(clock.elapsed()).constData());
    QTRY_VERIFY(lockWindow().isEmpty());
}

void TestGuardAttacks::hugeLogCostsNothing()
{
    // 40 GiB of log, sparse: the client cuts it to its size limit at the
    // first entry (the missing picture), and runs on.
    SimulatorProcess server;
    OrbinUnderTest orbin(guarded("SERVER=10.77.0.1\r\nBACKGROUND=missing.png\r\n", 40LL << 30));
    QVERIFY(server.waitFor("< NAME ") >= 0);
    QFile log(orbin.logPath());
    QTRY_VERIFY_WITH_TIMEOUT(log.size() > 0 && log.size() <= 102400, 15000);
    QVERIFY(orbin.log().contains("missing.png"));

    const int peakKiB = orbin.memoryKiB("VmHWM");
    qInfo("peak resident memory with a 40 GiB log: %d KiB", peakKiB);
    QVERIFY(peakKiB > 0 && peakKiB < 300 * 1024);
    QCOMPARE(orbin.journal().count("starting a fresh client"), 0);
    QVERIFY(!lockWindow().isEmpty());
}

void TestGuardAttacks::wrongPasswordsPauseAndStatusZeroEndsTheGuard()
{
    SimulatorProcess server({"-v"}); // the keep-alives are read below
    OrbinUnderTest orbin(guarded());
    QVERIFY(orbin.linkedAndLocked(server));
    server.send("PASSWORD Secret");
    const int echo = server.waitFor("< ECHO ", server.lines().size());
    QVERIFY(echo >= 0);
    auto typePassword = [](const QString &password) {
        if (!openPasswordPanel())
            return false;
        runTool("xdotool", {"type", "--delay", "30", password});
        runTool("xdotool", {"key", "Return"});
        return true;
    };
    // Three wrong ones as a program would type them, then the right one: the
    // panel is closed to it for now, the client goes on.
    for (const char *guess : {"secret", "Secret1", "Guess"})
        QVERIFY(typePassword(guess));
    QVERIFY(typePassword("Secret"));
    QVERIFY(server.waitFor("< ECHO ", echo + 1, 15000) > 0);
    QVERIFY(orbin.ended(0) == false);

    // After the pause the right password ends the client with status 0,
    // and with it the guard of this one display.
    QElapsedTimer pause;
    pause.start();
    QVERIFY(orbin.ended(0) == false);
    while (pause.elapsed() < 31000 && !orbin.ended(0)) {
        typePassword("Secret");
        if (orbin.ended(2000))
            break;
    }
    QVERIFY(orbin.ended(5000));
    QCOMPARE(orbin.exitStatus(), 0);
    QCOMPARE(orbin.journal().count("status 0"), 1);
    // Not before the pause ran out: a lower bound, which a slow machine only
    // makes longer.
    QVERIFY(pause.elapsed() >= 20000);
}

QTEST_GUILESS_MAIN(TestGuardAttacks)
#include "tst_guard_attacks.moc"
