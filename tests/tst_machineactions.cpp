#include "system/guardchannel.h"
#include "system/machineactions.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
} // namespace

// The real machine actions, as far as a test can run them: the shell, and a
// restart that the kernel refuses.
class TestMachineActions : public QObject
{
    Q_OBJECT

private slots:
    void shellRunsLineUnchangedAndWaits();
    void failingLineIsIgnored_data();
    void failingLineIsIgnored();
    void emptyLineRunsNothing_data();
    void emptyLineRunsNothing();
    void refusedRestartReturnsAndClientCarriesOn();
    void guardIsAskedFirst();
    void guardChannelTakesOnlyAPacketSocket();
};

void TestMachineActions::shellRunsLineUnchangedAndWaits()
{
    QTemporaryDir dir;
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    SystemMachineActions machine;
    // Two commands, the second one slow: the call returns after both.
    machine.RunShellCommand("echo first > '" + file + "'; sleep 0.2; echo \"$((6*7))\" >> '" + file + "'");
    QFile out(QFile::decodeName(file));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("first\n42\n"));
}

void TestMachineActions::failingLineIsIgnored_data()
{
    QTest::addColumn<QByteArray>("failure");
    QTest::newRow("status 3") << QByteArray("exit 3");
    QTest::newRow("missing command") << QByteArray("no-such-command-for-orbin 2>/dev/null");
    QTest::newRow("shell killed") << QByteArray("kill -KILL $$");
}

void TestMachineActions::failingLineIsIgnored()
{
    QFETCH(QByteArray, failure);
    QTemporaryDir dir;
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    SystemMachineActions machine;
    // The failing line did run up to its failure; the call came back, and the
    // next line runs as ever.
    machine.RunShellCommand("echo before > '" + file + "'; " + failure);
    machine.RunShellCommand("echo after >> '" + file + "'");
    QFile out(QFile::decodeName(file));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("before\nafter\n"));
}

void TestMachineActions::emptyLineRunsNothing_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("null") << QByteArray();
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("blanks") << QByteArray(" \t ");
}

void TestMachineActions::emptyLineRunsNothing()
{
    QFETCH(QByteArray, line);
    // A shell started without a command line reads its commands from standard
    // input: give it one there, and see that it never runs.
    QTemporaryDir dir;
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("ran")));
    int input[2];
    QCOMPARE(::pipe(input), 0);
    const QByteArray command = "echo ran > '" + file + "'\n";
    QCOMPARE(::write(input[1], command.constData(), command.size()), ssize_t(command.size()));
    ::close(input[1]); // the input ends after that line: nothing can wait on it
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);

    SystemMachineActions machine;
    machine.RunShellCommand(line);

    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    QVERIFY(!QFile::exists(QFile::decodeName(file)));
    // And the next line runs as ever.
    machine.RunShellCommand("echo next > '" + file + "'");
    QVERIFY(QFile::exists(QFile::decodeName(file)));
}

void TestMachineActions::refusedRestartReturnsAndClientCarriesOn()
{
    // No guard, no logind, no CAP_SYS_BOOT: both calls come back.
    const int status = inPowerlessChild([] {
        SystemMachineActions machine;
        machine.RebootMachine();
        machine.PowerOffMachine();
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
        machine.RebootMachine();
        machine.PowerOffMachine();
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
