#include "system/guardchannel.h"
#include "system/machineactions.h"
#include "testkit.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {
// True when this process can in no way restart the machine: not root and
// without CAP_SYS_BOOT in its effective set.
bool cannotReboot()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const bool bootCapability = data[CAP_SYS_BOOT / 32].effective & (1u << (CAP_SYS_BOOT % 32));
    return ::geteuid() != 0 && !bootCapability;
}

// No system bus for this process and its children: logind is never asked,
// whoever runs the tests, even in an active desktop session that it would
// allow to restart the machine.
void withoutSystemBus()
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orbin-test-no-bus", 1);
}

// Runs `body` in a child that drops to nobody when root and has been checked
// to lack every right to restart the machine; the child's exit status, or 11
// when it could restart the machine and `body` was not run.
template<typename Body>
int inPowerlessChild(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        withoutSystemBus();
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        if (!cannotReboot())
            ::_exit(11);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs `body` in a child process, which starts with no child of its own; the
// child's exit status.
template<typename Body>
int inChild(Body body)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// True when this process has never started a child, or has reaped them all:
// nothing is running or waiting to be reaped.
bool hasNoChildren()
{
    siginfo_t info;
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The log's entries about things not run or opened.
QByteArrayList refusals()
{
    QByteArrayList entries;
    for (const QByteArray &line : logContents().split('\n')) {
        if (line.contains("Command line \"") || line.contains("Web link \""))
            entries << line.trimmed();
    }
    return entries;
}

// Every packet waiting on the guard's end.
QByteArrayList packetsAt(int descriptor)
{
    QByteArrayList received;
    char buffer[GuardProtocol::MaxMessageSize + 64];
    ssize_t size;
    while ((size = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received << QByteArray(buffer, size);
    return received;
}

// What a test asks of the machine actions: "run " and a command line, or
// "open " and a web address.
void perform(MachineActions &machine, const QByteArrayList &calls)
{
    for (const QByteArray &call : calls) {
        if (call.startsWith("run "))
            machine.runShellCommand(call.mid(4));
        else
            machine.openWebLink(QUrl::fromEncoded(call.mid(5)));
    }
}

// Lines that write to FILE, with the file's name put in.
QByteArrayList withFile(QByteArrayList lines, const QString &fileName)
{
    for (QByteArray &line : lines)
        line.replace("FILE", "'" + QFile::encodeName(fileName) + "'");
    return lines;
}
} // namespace

// The real machine actions, as far as a test can run them: the guard's end
// of the line, the shell, and a restart that the kernel refuses.
class TestMachineActions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void guardRunsWhatRunsAsTheCustomer_data();
    void guardRunsWhatRunsAsTheCustomer();
    void guardThatCannotTakeItRunsNothingHere_data();
    void guardThatCannotTakeItRunsNothingHere();
    void lineRunsWithoutBlocking();
    void linesRunOneAfterAnother_data();
    void linesRunOneAfterAnother();
    void emptyLineRunsNothing_data();
    void emptyLineRunsNothing();
    void waitingLinesAreBounded();
    void webLinkWithoutGuardGoesToTheDesktop();
    void refusedRestartReturnsAndClientCarriesOn();
    void guardIsAskedFirst();
    void guardChannelTakesOnlyAPacketSocket();

private:
    ProgramFolder m_folder;
};

void TestMachineActions::initTestCase()
{
    QVERIFY(m_folder.isValid());
}

void TestMachineActions::init()
{
    m_folder.removeLog();
}

void TestMachineActions::guardRunsWhatRunsAsTheCustomer_data()
{
    QTest::addColumn<QByteArrayList>("calls");
    QTest::addColumn<QByteArrayList>("packets"); // as the guard receives them
    QTest::addColumn<QByteArrayList>("logged");  // a piece of each refusal in the log

    const QByteArray longest(GuardProtocol::MaxArgumentSize, ':');
    const QByteArrayList none;
    QTest::newRow("in the order asked")
        << QByteArrayList{"run sleep 4; echo \"$HOME\" > '/tmp/a b'", "open http://cafe.test/menu?table=7",
                          "run echo two"}
        << QByteArrayList{"HOOK sleep 4; echo \"$HOME\" > '/tmp/a b'", "OPEN http://cafe.test/menu?table=7",
                          "HOOK echo two"}
        << none;
    QTest::newRow("empty line: nothing") << QByteArrayList{"run ", "run echo next"}
                                         << QByteArrayList{"HOOK echo next"} << none;
    QTest::newRow("longest line") << QByteArrayList{"run " + longest} << QByteArrayList{"HOOK " + longest}
                                  << none;
    QTest::newRow("line one byte too long")
        << QByteArrayList{"run " + longest + ':', "run echo next"} << QByteArrayList{"HOOK echo next"}
        << QByteArrayList{"Command line \"::::", "longer than 8192 bytes"};
    QTest::newRow("NUL inside") << QByteArrayList{"run touch /tmp/a" + QByteArray("\0", 1) + "b", "run echo next"}
                                << QByteArrayList{"HOOK echo next"}
                                << QByteArrayList{"Command line \"touch /tmp/a?b\"", "NUL byte"};
    QTest::newRow("address fully encoded")
        << QByteArrayList{"open http://xn--caf-dma.test/a%20b?q=%C3%A9"}
        << QByteArrayList{"OPEN http://xn--caf-dma.test/a%20b?q=%C3%A9"} << none;
    QTest::newRow("address too long")
        << QByteArrayList{"open http://cafe.test/" + QByteArray(GuardProtocol::MaxArgumentSize, 'a'),
                          "open http://cafe.test/"}
        << QByteArrayList{"OPEN http://cafe.test/"}
        << QByteArrayList{"Web link \"http://cafe.test/aaa", "longer than 8192 bytes"};
}

// With a guard, lines and links go to it in the order asked, and the client
// starts nothing of its own, whatever the guard can take.
void TestMachineActions::guardRunsWhatRunsAsTheCustomer()
{
    QFETCH(QByteArrayList, calls);
    QFETCH(QByteArrayList, logged);

    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const int status = inChild([&] {
        ::close(pair[0]);
        GuardChannel guard(pair[1]);
        bool openedHere = false;
        SystemMachineActions machine(&guard, [&](const QUrl &) { openedHere = true; });
        perform(machine, calls);
        return (hasNoChildren() ? 0 : 1) | (openedHere ? 2 : 0);
    });
    ::close(pair[1]);
    const QByteArrayList packets = packetsAt(pair[0]);
    ::close(pair[0]);
    QCOMPARE(status, 0); // no shell, no browser of the client's own
    QTEST(packets, "packets");

    const QByteArrayList entries = refusals();
    QCOMPARE(entries.size(), logged.isEmpty() ? 0 : 1);
    for (const QByteArray &piece : logged)
        QVERIFY2(entries.value(0).contains(piece), entries.value(0).constData());
}

void TestMachineActions::guardThatCannotTakeItRunsNothingHere_data()
{
    QTest::addColumn<bool>("gone");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("guard gone") << true << QByteArray("the line to the guard is gone");
    QTest::newRow("guard reads nothing") << false << QByteArray("the guard takes no more messages now");
}

// The client runs as a user of its own: a line or a link that the guard
// cannot take is logged, never run by the client instead.
void TestMachineActions::guardThatCannotTakeItRunsNothingHere()
{
    QFETCH(bool, gone);
    QFETCH(QByteArray, reason);

    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    if (gone)
        ::close(pair[0]);
    const int status = inChild([&] {
        GuardChannel guard(pair[1]);
        if (!gone) {
            ::close(pair[0]);
            // Reports until the guard's queue is full.
            while (guard.report({}))
                ;
            if (!guard.isOpen())
                return 4;
        }
        bool openedHere = false;
        SystemMachineActions machine(&guard, [&](const QUrl &) { openedHere = true; });
        perform(machine, {"run echo one", "open http://cafe.test/", "run echo two"});
        return (hasNoChildren() ? 0 : 1) | (openedHere ? 2 : 0) | (guard.isOpen() == gone ? 8 : 0);
    });
    ::close(pair[1]);
    if (!gone) {
        const QByteArrayList packets = packetsAt(pair[0]);
        ::close(pair[0]);
        QVERIFY(!packets.isEmpty());
        for (const QByteArray &packet : packets)
            QCOMPARE(packet, QByteArray("REPORT locked=0 grab=0"));
    }
    QCOMPARE(status, 0);
    const QByteArrayList entries = refusals();
    QCOMPARE(entries.size(), 3);
    QVERIFY(entries[0].contains("Command line \"echo one\"") && entries[0].contains(reason));
    QVERIFY(entries[1].contains("Web link \"http://cafe.test/\"") && entries[1].contains(reason));
    QVERIFY(entries[2].contains("Command line \"echo two\"") && entries[2].contains(reason));
}

// Without a guard the client runs the line itself, and the call comes back
// while it runs: the event loop goes on.
void TestMachineActions::lineRunsWithoutBlocking()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    SystemMachineActions machine;
    machine.runShellCommand(withFile({"sleep 3; echo first > FILE; echo \"$((6*7))\" >> FILE"}, out).first());
    QVERIFY(!QFile::exists(out));
    QTRY_COMPARE_WITH_TIMEOUT(fileContents(out), QByteArray("first\n42\n"), 20000);
    QCOMPARE(refusals(), QByteArrayList());
}

void TestMachineActions::linesRunOneAfterAnother_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("slowest first")
        << QByteArrayList{"sleep 0.6; echo 1 >> FILE", "echo 2 >> FILE", "sleep 0.3; echo 3 >> FILE"}
        << QByteArray("1\n2\n3\n");
    QTest::newRow("status 3") << QByteArrayList{"echo before >> FILE; exit 3", "echo after >> FILE"}
                              << QByteArray("before\nafter\n");
    QTest::newRow("missing command")
        << QByteArrayList{"echo before >> FILE; no-such-command-for-orbin 2>/dev/null", "echo after >> FILE"}
        << QByteArray("before\nafter\n");
    QTest::newRow("shell killed") << QByteArrayList{"echo before >> FILE; kill -KILL $$", "echo after >> FILE"}
                                  << QByteArray("before\nafter\n");
    // Bytes that are no UTF-8 reach the shell as they are.
    QTest::newRow("byte for byte") << QByteArrayList{"printf '%s\\n' 'caf\xe9' \"$((6*7))\" >> FILE"}
                                   << QByteArray("caf\xe9\n42\n");
}

void TestMachineActions::linesRunOneAfterAnother()
{
    QFETCH(QByteArrayList, lines);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    SystemMachineActions machine;
    for (const QByteArray &line : withFile(lines, out))
        machine.runShellCommand(line);
    QFETCH(QByteArray, written);
    QTRY_COMPARE_WITH_TIMEOUT(fileContents(out), written, 20000);
}

void TestMachineActions::emptyLineRunsNothing_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("starts");
    QTest::newRow("null") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("a line") << QByteArray(":") << true;
}

// No shell for an empty line: nothing to run, nothing to log.
void TestMachineActions::emptyLineRunsNothing()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, starts);
    const int status = inChild([&] {
        SystemMachineActions machine;
        machine.runShellCommand(line);
        return hasNoChildren() ? 0 : 1;
    });
    QCOMPARE(status, starts ? 1 : 0);
    QCOMPARE(refusals(), QByteArrayList());
}

// A running line holds up the ones after it, as many as the bound; more are
// dropped, logged once, until fewer wait.
void TestMachineActions::waitingLinesAreBounded()
{
    QTemporaryDir dir;
    const QString go = dir.filePath(QStringLiteral("go"));
    const QString out = dir.filePath(QStringLiteral("out"));
    SystemMachineActions machine;
    // Waits for the file "go", 60 s at most.
    machine.runShellCommand(
        withFile({"i=0; while [ ! -e FILE ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"}, go).first());
    QByteArray expected;
    for (int n = 1; n <= SystemMachineActions::MaxWaitingLines; ++n) {
        machine.runShellCommand(withFile({"echo " + QByteArray::number(n) + " >> FILE"}, out).first());
        expected += QByteArray::number(n) + '\n';
    }
    for (int n = 0; n < 3; ++n)
        machine.runShellCommand(withFile({"echo dropped >> FILE"}, out).first());
    const QByteArrayList entries = refusals();
    QCOMPARE(entries.size(), 1);
    QVERIFY2(entries[0].contains("Command line \"echo dropped >> ") && entries[0].contains("100 lines wait"),
             entries[0].constData());

    QFile(go).open(QIODevice::WriteOnly);
    QTRY_COMPARE_WITH_TIMEOUT(fileContents(out), expected, 60000);
    // Room again.
    machine.runShellCommand(withFile({"echo again >> FILE"}, out).first());
    QTRY_COMPARE_WITH_TIMEOUT(fileContents(out), expected + "again\n", 20000);
    QCOMPARE(refusals().size(), 1);
}

void TestMachineActions::webLinkWithoutGuardGoesToTheDesktop()
{
    QList<QUrl> opened;
    SystemMachineActions machine(nullptr, [&](const QUrl &address) { opened << address; });
    machine.openWebLink(QUrl(QStringLiteral("http://cafe.test/menu?table=7")));
    machine.openWebLink(QUrl()); // nothing to open
    QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("http://cafe.test/menu?table=7"))});
    QCOMPARE(refusals(), QByteArrayList());
}

void TestMachineActions::refusedRestartReturnsAndClientCarriesOn()
{
    // No guard, no logind, no CAP_SYS_BOOT: both calls come back.
    const int status = inPowerlessChild([] {
        SystemMachineActions machine;
        machine.rebootMachine();
        machine.powerOffMachine();
        return 0;
    });
    if (status == 11)
        QSKIP("this user may restart the machine; the call is not tried");
    QCOMPARE(status, 0);
}

void TestMachineActions::guardIsAskedFirst()
{
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const int status = inPowerlessChild([&] {
        ::close(pair[0]);
        GuardChannel guard(pair[1]);
        SystemMachineActions machine(&guard);
        machine.rebootMachine();
        machine.powerOffMachine();
        return 0;
    });
    ::close(pair[1]);
    if (status == 11)
        QSKIP("this user may restart the machine; the call is not tried");
    QCOMPARE(status, 0);
    QByteArrayList received;
    char buffer[GuardProtocol::MaxMessageSize];
    ssize_t size;
    while ((size = ::recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received << QByteArray(buffer, size);
    ::close(pair[0]);
    QCOMPARE(received, QByteArrayList({"REBOOT", "POWEROFF"}));
}

void TestMachineActions::guardChannelTakesOnlyAPacketSocket()
{
    int packets[2], stream[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packets), 0);
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    const struct
    {
        QByteArray value;
        bool taken;
    } cases[] = {
        {QByteArray::number(packets[1]), true},
        {QByteArray::number(stream[1]), false},
        {"999", false},
        {QByteArray::number(packets[1]) + "x", false},
        {"-1", false},
        {"", false},
    };
    for (const auto &c : cases) {
        ::setenv(GuardProtocol::DescriptorVariable, c.value.constData(), 1);
        std::unique_ptr<GuardChannel> channel = GuardChannel::fromEnvironment();
        QVERIFY2(bool(channel) == c.taken, c.value.constData());
        QVERIFY(!std::getenv(GuardProtocol::DescriptorVariable));
        if (channel) {
            QVERIFY(::fcntl(packets[1], F_GETFD) & FD_CLOEXEC);
            QVERIFY(channel->report({true, false}));
            char buffer[GuardProtocol::MaxMessageSize];
            const ssize_t size = ::recv(packets[0], buffer, sizeof buffer, 0);
            QCOMPARE(QByteArray(buffer, int(size)), QByteArray("REPORT locked=1 grab=0"));
            channel.reset(); // closes its end
            packets[1] = -1;
        }
    }
    ::close(packets[0]);
    ::close(stream[0]);
    ::close(stream[1]);

    // The guard has gone: the channel says so and stays quiet.
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    GuardChannel channel(pair[1]);
    ::close(pair[0]);
    QVERIFY(!channel.report({}));
    QVERIFY(!channel.isOpen());
}

QTEST_GUILESS_MAIN(TestMachineActions)
#include "tst_machineactions.moc"
