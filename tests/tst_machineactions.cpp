#include "system/machineactions.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
} // namespace

// The real machine actions, as far as a test can run them: the shell, and a
// restart that the kernel refuses.
class TestMachineActions : public QObject
{
    Q_OBJECT

private slots:
    void shellRunsLineUnchangedAndWaits();
    void emptyLineStartsAnEmptyShell();
    void refusedRestartReturnsAndClientCarriesOn();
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

    machine.RunShellCommand("exit 3"); // a failing line is ignored
    machine.RunShellCommand("no-such-command-for-orbin 2>/dev/null");
}

void TestMachineActions::emptyLineStartsAnEmptyShell()
{
    SystemMachineActions machine;
    machine.RunShellCommand(QByteArray());
}

void TestMachineActions::refusedRestartReturnsAndClientCarriesOn()
{
    // Only ever in a child that has been checked to lack the right to restart.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        if (!cannotReboot())
            ::_exit(11);
        SystemMachineActions machine;
        machine.RebootMachine();
        machine.PowerOffMachine();
        ::_exit(0); // both calls came back
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == 11)
        QSKIP("this user may restart the machine; the call is not tried");
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_GUILESS_MAIN(TestMachineActions)
#include "tst_machineactions.moc"
