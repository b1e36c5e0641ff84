// The system's calls every program shares: bounded reads, display names, the
// /proc walk and the killer that becomes an account.

#include "posix/descriptor.h"
#include "posix/displayname.h"
#include "posix/processes.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// No account has it: what runs as it is the test's own.
constexpr uid_t Unused = 64998;

// A child that waits for SIGKILL as `uid`, or a zombie when `exitAtOnce`.
pid_t startChild(uid_t uid, bool exitAtOnce)
{
    // The child switches account before it waits, so the test can own a process that belongs to
    // another account; the parent gets the child's pid back, or -1 if fork failed.
    const pid_t child = ::fork();
    if (child == 0) {
        // Supplementary groups and the group id are changed while the child is still root, before
        // the user id, because the user id change gives that up; the uid is also used as the gid,
        // and any failure ends the child with status 1 rather than letting it run as the test's
        // account.
        if (uid != ::getuid()
            && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(1);
        // With exitAtOnce the child exits at once with status 0 and, until the parent waits for
        // it, stays a zombie.
        if (!exitAtOnce)
            ::pause();
        ::_exit(0);
    }
    return child;
}

// Blocks until pid ends and reaps it; true only if a signal ended it and that signal was `signal`,
// so a normal exit or a waitpid error gives false.
bool exitedBy(pid_t pid, int signal)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}
} // namespace

class TestPosix : public QObject
{
    Q_OBJECT

private slots:
    void boundedReads_data();
    void boundedReads();
    void fileReadsFollowNoLink();
    void displayNumbers_data();
    void displayNumbers();
    void processesAndTheirUsers();
    void environmentOfAProcess();
    void killerBecomesTheAccount();
};

void TestPosix::boundedReads_data()
{
    // Each row writes `size` bytes and reads back at most `limit`, and `cut` says whether bytes
    // must be reported left over: 16 of 16 is whole, 17 of 16 is cut, and a limit of 0 cuts even 3
    // bytes.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("cut");
    QTest::newRow("empty") << 0 << 16 << false;
    QTest::newRow("under the limit") << 10 << 16 << false;
    QTest::newRow("exactly the limit") << 16 << 16 << false;
    QTest::newRow("one over") << 17 << 16 << true;
    QTest::newRow("many blocks over") << 100000 << 5000 << true;
    QTest::newRow("nothing allowed") << 3 << 0 << true;
}

void TestPosix::boundedReads()
{
    QFETCH(int, size);
    QFETCH(int, limit);
    QFETCH(bool, cut);
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("file")).toStdString();
    std::string written;
    // Letters a to z repeat, so a read that lost or repeated bytes would differ from
    // written.substr.
    for (int i = 0; i < size; ++i)
        written += char('a' + i % 26);
    QFile file(QString::fromStdString(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(written.data(), qint64(written.size()));
    file.close();

    // Content starts non-empty and wasCut starts opposite to the expected value, so the
    // comparisons prove readFileUpTo set both instead of leaving them.
    std::string content = "stale";
    bool wasCut = !cut;
    QVERIFY(readFileUpTo(path, size_t(limit), content, &wasCut));
    QCOMPARE(wasCut, cut);
    // substr stops at the string's end, so for rows under the limit this is the whole file.
    QCOMPARE(content, written.substr(0, size_t(limit)));
}

void TestPosix::fileReadsFollowNoLink()
{
    // A symbolic link is refused even when its target is readable, and content stays empty; a
    // missing file is refused too.
    QTemporaryDir folder;
    QFile target(folder.filePath(QStringLiteral("target")));
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write("secret");
    target.close();
    const std::string link = folder.filePath(QStringLiteral("link")).toStdString();
    QVERIFY(::symlink(target.fileName().toLocal8Bit().constData(), link.c_str()) == 0);
    std::string content;
    QVERIFY(!readFileUpTo(link, 100, content));
    QVERIFY(content.empty());
    QVERIFY(!readFileUpTo(folder.filePath(QStringLiteral("none")).toStdString(), 100, content));
}

void TestPosix::displayNumbers_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<int>("number");
    QTest::newRow("plain") << ":0" << 0;
    QTest::newRow("screen") << ":12.1" << 12;
    QTest::newRow("unix socket") << "unix:3" << 3;
    QTest::newRow("another host") << "localhost:3" << -1;
    QTest::newRow("none") << "" << -1;
    QTest::newRow("no number") << ":" << -1;
    QTest::newRow("not a number") << ":0x" << -1;
    QTest::newRow("screen without number") << ":0." << -1;
    QTest::newRow("too long a number") << ":12345678" << -1;
    QTest::newRow("Wayland's name") << "wayland-0" << -1;
}

void TestPosix::displayNumbers()
{
    QFETCH(QString, display);
    QFETCH(int, number);
    QCOMPARE(localDisplayNumber(display.toStdString()), number);
}

void TestPosix::processesAndTheirUsers()
{
    bool ownSeen = false;
    // Returning false once our own pid comes up ends the walk early, and forEach still reports
    // success; ownSeen is rewritten at each pid, so it ends true only because the walk stops on
    // ours.
    QVERIFY(Processes::forEach("/proc", [&](pid_t pid) {
        ownSeen = pid == ::getpid();
        return !ownSeen;
    }));
    QVERIFY(ownSeen);
    // A directory that cannot be listed makes forEach return false.
    QVERIFY(!Processes::forEach("/nonexistent-proc", [](pid_t) { return true; }));
    // Nothing known is gone when nothing can be listed.
    QVERIFY(Processes::anyRunsAs("/nonexistent-proc", Unused));

    // Checked against the real uid and uid+1, so an answer of true for any living process would
    // fail.
    QVERIFY(Processes::runsAs("/proc", ::getpid(), ::getuid()));
    QVERIFY(!Processes::runsAs("/proc", ::getpid(), ::getuid() + 1));
    // A zombie runs nothing.
    const pid_t zombie = startChild(::getuid(), true);
    // Retried because the child may not have exited yet at the first check; it is reaped only
    // afterwards, so it is a zombie while checked.
    QTRY_VERIFY(!Processes::runsAs("/proc", zombie, ::getuid()));
    ::waitpid(zombie, nullptr, 0);
}

void TestPosix::environmentOfAProcess()
{
    // sleep keeps the block it was given as it was.
    const pid_t child = ::fork();
    // execve replaces the child with sleep under a hand-made environment holding one name twice
    // and an empty value; _exit(127) runs only if execve fails.
    if (child == 0) {
        char one[] = "ORBIN_A=first", two[] = "ORBIN_A=second", three[] = "EMPTY=";
        char *environment[] = {one, two, three, nullptr};
        char *arguments[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
        ::execve("/bin/sleep", arguments, environment);
        ::_exit(127);
    }
    const QString program = QStringLiteral("/proc/%1/exe").arg(child);
    // Waiting until exe points at sleep makes sure the environment read next is sleep's and not
    // the forked test's.
    QTRY_VERIFY(QFileInfo(program).symLinkTarget().endsWith(QLatin1String("/sleep")));

    // Read before the kill and reap, while the process still exists.
    const std::vector<std::string> environment = Processes::environment(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The first of two, as getenv takes it; set but empty is set.
    QCOMPARE(Processes::valueOf(environment, "ORBIN_A"), std::optional<std::string>("first"));
    // valueOf matches whole names: a prefix of a name or a whole name=value entry finds nothing.
    QCOMPARE(Processes::valueOf(environment, "EMPTY"), std::optional<std::string>(""));
    QVERIFY(!Processes::valueOf(environment, "ORBIN").has_value());
    QVERIFY(!Processes::valueOf(environment, "ORBIN_A=first").has_value());
    // An entry cut at the limit is left out.
    QVERIFY(Processes::environment(child, 10).empty());
}

void TestPosix::killerBecomesTheAccount()
{
    std::string error;
    // Asking for uid 0 fails with -1 and an error text whether or not the test runs as root.
    QCOMPARE(Processes::startKiller(0, 0, error), pid_t(-1));
    QVERIFY(!error.empty());
    if (::geteuid() != 0)
        QSKIP("becoming another account needs root");

    // Two accounts, neither the test's, so the kill can be shown to reach one and spare the other.
    const pid_t victim = startChild(Unused, false);
    const pid_t bystander = startChild(Unused + 1, false);
    // Polled because fork returns before the child has switched account.
    QTRY_VERIFY(Processes::runsAs("/proc", victim, Unused));
    QVERIFY(Processes::anyRunsAs("/proc", Unused));

    const pid_t killer = Processes::startKiller(Unused, Unused, error);
    QVERIFY2(killer > 0, error.c_str());
    int status = 0;
    // The killer is reaped here and must have exited normally with status 0.
    QCOMPARE(::waitpid(killer, &status, 0), killer);
    // On Linux kill(-1) spares its sender, which reports success.
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The victim must have ended from SIGKILL, and afterwards no process of that account remains.
    QVERIFY(exitedBy(victim, SIGKILL));
    QVERIFY(!Processes::anyRunsAs("/proc", Unused));
    // Another account's process is left.
    QVERIFY(Processes::runsAs("/proc", bystander, Unused + 1));
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

QTEST_GUILESS_MAIN(TestPosix)
#include "tst_posix.moc"
