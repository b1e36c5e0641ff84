// The guard's parts that need no display: its line to the client, its rules,
// the client's environment and, as root, how the client is started.

#include "guard/clientenvironment.h"
#include "guard/clientprocess.h"
#include "guard/guardrules.h"
#include "system/guardprotocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using GuardProtocol::Message;
using Action = GuardRules::Action;

Q_DECLARE_METATYPE(Action)

class TestGuard : public QObject
{
    Q_OBJECT

private slots:
    void messages_data();
    void messages();
    void rules_data();
    void rules();
    void clientEnvironmentTakesOnlyWhatTheDesktopNeeds();
    void clientStartsAsTheUserAndOnlyItIsHeard();
};

void TestGuard::messages_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("understood"); // the message read back, or empty

    QTest::newRow("report") << QByteArray("REPORT locked=1 grab=0") << QByteArray("REPORT locked=1 grab=0");
    QTest::newRow("report unlocked") << QByteArray("REPORT locked=0 grab=1") << QByteArray("REPORT locked=0 grab=1");
    QTest::newRow("reboot") << QByteArray("REBOOT") << QByteArray("REBOOT");
    QTest::newRow("power-off") << QByteArray("POWEROFF") << QByteArray("POWEROFF");
    QTest::newRow("lower case") << QByteArray("reboot") << QByteArray();
    QTest::newRow("trailing blank") << QByteArray("REBOOT ") << QByteArray();
    QTest::newRow("not a digit") << QByteArray("REPORT locked=2 grab=1") << QByteArray();
    QTest::newRow("short") << QByteArray("REPORT locked=1 grab=") << QByteArray();
    QTest::newRow("long") << QByteArray("REPORT locked=1 grab=11") << QByteArray();
    QTest::newRow("other separator") << QByteArray("REPORT locked=1,grab=1") << QByteArray();
    QTest::newRow("NUL inside") << QByteArray("REBOOT\0", 7) << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestGuard::messages()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, understood);
    const auto message = GuardProtocol::parseMessage(std::string_view(text.constData(), size_t(text.size())));
    QCOMPARE(message.has_value(), !understood.isEmpty());
    if (!message)
        return;
    const QByteArray back = message->kind == Message::Kind::Report
                                ? GuardProtocol::reportText(message->report)
                                : GuardProtocol::requestText(message->request);
    QCOMPARE(back, understood);
}

// A rules case is a list of steps, each "TIME EVENT" with the action the
// rules must answer: "start", "report LG" (L and G are 0 or 1), "exit N"
// (N = -1 for a signal), "check", "ended" (the session was ended).
void TestGuard::rules_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<Action>>("actions");
    const Action None = Action::None, Restart = Action::Restart, End = Action::EndSession,
                 Leave = Action::LeaveEnded;

    QTest::newRow("reporting client is left alone")
        << QStringList{"0 start", "100 report 11", "1500 report 11", "3000 report 11", "4999 check"}
        << QList<Action>{None, None, None, None, None};
    QTest::newRow("silent for 2 s after a report: restarted")
        << QStringList{"0 start", "300 report 11", "2300 check", "2301 check"}
        << QList<Action>{None, None, None, Restart};
    QTest::newRow("no first report within 10 s: restarted")
        << QStringList{"0 start", "10000 check", "10001 check"}
        << QList<Action>{None, None, Restart};
    QTest::newRow("status 0 is meant") << QStringList{"0 start", "500 exit 0"} << QList<Action>{None, Leave};
    QTest::newRow("killed or failed: restarted")
        << QStringList{"0 start", "500 exit -1", "600 start", "900 exit 1"}
        << QList<Action>{None, Restart, None, Restart};
    QTest::newRow("third restart within 60 s ends the session")
        << QStringList{"0 start", "1000 exit -1", "1000 start", "2000 exit -1", "2000 start", "59000 exit -1"}
        << QList<Action>{None, Restart, None, Restart, None, End};
    QTest::newRow("restarts spread over more than 60 s")
        << QStringList{"0 start", "1000 exit -1", "1000 start", "40000 exit -1", "40000 start", "61000 exit -1"}
        << QList<Action>{None, Restart, None, Restart, None, Restart};
    QTest::newRow("a hang counts as a restart")
        << QStringList{"0 start", "100 report 11", "2200 check", "2200 start", "2300 report 01",
                       "4400 check", "4400 start", "4500 exit 139"}
        << QList<Action>{None, None, Restart, None, None, Restart, None, End};
    QTest::newRow("an ended session starts a fresh count")
        << QStringList{"0 start", "100 exit -1", "100 start", "200 exit -1", "200 start", "300 exit -1",
                       "300 ended", "300 start", "400 exit -1"}
        << QList<Action>{None, Restart, None, Restart, None, End, None, None, Restart};
    QTest::newRow("locked without the keyboard for 10 s ends the session")
        << QStringList{"0 start", "500 report 10", "1500 report 10", "9000 report 10", "10000 report 10",
                       "10400 check", "10500 report 10", "10500 check"}
        << QList<Action>{None, None, None, None, None, None, None, End};
    QTest::newRow("the grab back in between starts the count again")
        << QStringList{"0 start", "500 report 10", "6000 report 11", "7000 report 10", "15000 report 10",
                       "15000 check", "17000 report 10", "17000 check"}
        << QList<Action>{None, None, None, None, None, None, None, End};
    QTest::newRow("unlocked without the keyboard is a session")
        << QStringList{"0 start", "500 report 00", "1500 report 00", "2500 report 00", "30000 report 00",
                       "30000 check"}
        << QList<Action>{None, None, None, None, None, None};
}

void TestGuard::rules()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<Action>, actions);
    QCOMPARE(steps.size(), actions.size());
    GuardRules rules;
    for (int i = 0; i < steps.size(); ++i) {
        const QStringList words = steps[i].split(' ');
        const qint64 now = words[0].toLongLong();
        const QString event = words[1];
        Action action = Action::None;
        if (event == "start") {
            rules.clientStarted(now);
        } else if (event == "report") {
            rules.reportReceived(now, {words[2][0] == '1', words[2][1] == '1'});
        } else if (event == "exit") {
            action = rules.clientExited(now, words[2].toInt());
        } else if (event == "check") {
            action = rules.check(now);
        } else if (event == "ended") {
            rules.sessionEnded();
        } else {
            QFAIL(qPrintable("unknown step " + steps[i]));
        }
        QVERIFY2(action == actions[i], qPrintable(QStringLiteral("step %1 (%2): got %3, reason: %4")
                                                      .arg(i).arg(steps[i]).arg(int(action))
                                                      .arg(QString::fromStdString(rules.reason()))));
        if (action != Action::None)
            QVERIFY(!rules.reason().empty());
    }
}

void TestGuard::clientEnvironmentTakesOnlyWhatTheDesktopNeeds()
{
    DesktopSession session;
    session.id = "c2";
    session.display = ":0";
    session.environment = {
        "DISPLAY=:7", // logind's display wins
        "XAUTHORITY=/run/user/1000/xauth",
        "LANG=de_DE.UTF-8",
        "LC_TIME=en_GB.UTF-8",
        "XDG_CURRENT_DESKTOP=XFCE",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "LD_PRELOAD=/home/customer/evil.so",
        "LD_LIBRARY_PATH=/home/customer",
        "QT_PLUGIN_PATH=/home/customer/plugins",
        "QT_QPA_PLATFORM=offscreen",
        "PATH=/home/customer/bin:/usr/bin",
        "HOME=/tmp/elsewhere",
        "ORBIN_GUARD_FD=7",
        "XDG_SESSION_DESKTOP=bad\nvalue",
        "GCONV_PATH=/home/customer",
    };
    const std::vector<std::string> guardEnvironment = {
        "LANG=C.UTF-8", "TZ=Europe/Prague", "ASAN_OPTIONS=detect_leaks=0", "QT_DEBUG_PLUGINS=1",
        "NOTIFY_SOCKET=/run/systemd/notify", "PATH=/usr/sbin:/usr/bin"};
    const std::vector<std::string> built = ClientEnvironment({"customer", "/home/customer", "/bin/bash"},
                                                             session, "/run/user/1000", guardEnvironment);
    QStringList got;
    for (const std::string &entry : built)
        got << QString::fromStdString(entry);
    got.sort();
    const QStringList expected = {
        "ASAN_OPTIONS=detect_leaks=0",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "DISPLAY=:0",
        "HOME=/home/customer",
        "LANG=de_DE.UTF-8",
        "LC_TIME=en_GB.UTF-8",
        "LOGNAME=customer",
        "ORBIN_GUARD_FD=3",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "SHELL=/bin/bash",
        "TZ=Europe/Prague",
        "USER=customer",
        "XAUTHORITY=/run/user/1000/xauth",
        "XDG_CURRENT_DESKTOP=XFCE",
        "XDG_RUNTIME_DIR=/run/user/1000",
        "XDG_SESSION_TYPE=x11",
    };
    QCOMPARE(got, expected);

    // A Wayland session without a display of its own: the session's, and the
    // guard's language when the session names none.
    DesktopSession wayland;
    wayland.wayland = true;
    wayland.environment = {"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0"};
    QStringList second;
    for (const std::string &entry : ClientEnvironment({"c", "/home/c", ""}, wayland, "", guardEnvironment))
        second << QString::fromStdString(entry);
    QVERIFY(second.contains("DISPLAY=:1"));
    QVERIFY(second.contains("WAYLAND_DISPLAY=wayland-0"));
    QVERIFY(second.contains("XDG_SESSION_TYPE=wayland"));
    QVERIFY(second.contains("LANG=C.UTF-8"));
    QVERIFY(second.contains("SHELL=/bin/sh"));
    QVERIFY(second.filter("XDG_RUNTIME_DIR").isEmpty());
}

void TestGuard::clientStartsAsTheUserAndOnlyItIsHeard()
{
    if (::geteuid() != 0)
        QSKIP("starting a client as another user needs root; run the suite as root");
    const QString stub = qEnvironmentVariable("GUARD_CLIENT_STUB");
    QVERIFY2(QFile::exists(stub), "GUARD_CLIENT_STUB names the stand-in client");

    // The stand-in client in a folder of its own that nobody may write.
    QTemporaryDir folder;
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0777) == 0);
    const QString program = folder.filePath("client");
    QVERIFY(QFile::copy(stub, program));

    ClientLaunch launch;
    launch.program = program.toStdString();
    launch.uid = 65534;
    launch.gid = 65534;
    launch.groups = {65534};
    launch.environment = {"ORBIN_GUARD_FD=3", "MARK=guarded"};
    // An open descriptor of the guard that the client must not get.
    const int secret = ::open("/dev/null", O_RDONLY);
    ClientProcess client;
    std::string error;
    QVERIFY2(client.start(launch, error), error.c_str());
    QFile report(folder.filePath("report"));
    QTRY_VERIFY_WITH_TIMEOUT(report.exists() && report.size() > 0 && QFile::exists(folder.filePath("done")), 10000);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QByteArray seen = report.readAll();
    ::close(secret);
    QCOMPARE(seen, QByteArray("uid 65534 65534\n"
                              "gid 65534 65534\n"
                              "folder " + QFile::encodeName(folder.path()) + "\n"
                              "descriptors 0 1 2 3\n"
                              "socket 3 packets\n"
                              "environment MARK=guarded ORBIN_GUARD_FD=3\n"
                              "session leader\n"));

    // The stand-in sent one report itself and had its child send two more
    // messages on the same socket: only its own is heard.
    std::vector<Message> messages;
    auto heard = [&] {
        for (const Message &message : client.takeMessages())
            messages.push_back(message);
        return !messages.empty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(heard(), 5000);
    QCOMPARE(messages.size(), size_t(1));
    QCOMPARE(QByteArray(GuardProtocol::reportText(messages[0].report)), QByteArray("REPORT locked=1 grab=1"));
    client.kill();
    QVERIFY(!client.isRunning());
}

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
