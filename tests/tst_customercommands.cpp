// The customer's commands as the guard runs them: as the customer, one after
// another.

#include "root-guard/hookrunner.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
CustomerCommand hook(const std::string &line)
{
    return {CustomerCommand::Kind::CommandLine, line};
}
} // namespace

class TestCustomerCommands : public QObject
{
    Q_OBJECT

private slots:
    void commandsRunOneAfterAnother();
    void commandsNeverRunAsRoot();
    void commandRunsAsTheCustomer();
    void webLinkOpener_data();
    void webLinkOpener();
};

void TestCustomerCommands::commandsRunOneAfterAnother()
{
    qint64 now = 0;
    std::vector<HookRunner::Command> started;
    pid_t next = 100;
    HookRunner runner([&](const HookRunner::Command &c, std::string &) { started.push_back(c); return next++; },
                      [&] { return now; });
    DesktopSession session;
    session.id = "c1";
    session.uid = 65534; // nobody: an account every system has
    DesktopSession other = session;
    other.id = "c2";

    runner.run(session, hook("first"));
    runner.run(session, hook("second"));
    runner.run(session, {CustomerCommand::Kind::WebLink, "http://example.org/a b;$(x)"});
    runner.run(other, hook("elsewhere"));
    // One at a time per session; another session does not wait.
    QCOMPARE(started.size(), size_t(2));
    QCOMPARE(started[0].arguments, (std::vector<std::string>{"/bin/sh", "-c", "first"}));
    QCOMPARE(started[1].arguments.back(), std::string("elsewhere"));
    QCOMPARE(started[0].uid, uid_t(65534));

    QVERIFY(!runner.childExited(999, 0)); // not one of the runner's
    QVERIFY(!runner.idle("c1"));
    QVERIFY(runner.childExited(100, 0));
    QCOMPARE(started.size(), size_t(3));
    QCOMPARE(started[2].arguments.back(), std::string("second"));

    // One that runs on past the hold no longer holds back the next; the web
    // address is one argument, never a shell line.
    now = HookRunner::HoldMilliseconds - 1;
    runner.tick();
    QCOMPARE(started.size(), size_t(3));
    now = HookRunner::HoldMilliseconds + 1;
    runner.tick();
    QCOMPARE(started.size(), size_t(4));
    QCOMPARE(started[3].arguments.back(), std::string("http://example.org/a b;$(x)"));
    QCOMPARE(started[3].arguments.size(), started[3].arguments.front() == "/usr/bin/gio" ? size_t(3) : size_t(2));
    QVERIFY(runner.childExited(102, 0)); // the released one is still reaped as the runner's
    QVERIFY(!runner.idle("c1"));
    QVERIFY(runner.childExited(103, 0));
    QVERIFY(runner.idle("c1"));
    QVERIFY(runner.idle("never-seen"));

    // A session that has gone loses what waits for it.
    DesktopSession gone = session;
    gone.id = "c3";
    runner.run(gone, hook("running"));
    runner.run(gone, hook("waiting"));
    QCOMPARE(started.size(), size_t(5));
    runner.sessionGone("c3");
    QVERIFY(runner.childExited(104, 0));
    QCOMPARE(started.size(), size_t(5));

    // The queue is bounded.
    DesktopSession busy = session;
    busy.id = "c9";
    for (size_t i = 0; i < HookRunner::QueueLimit + 5; ++i)
        runner.run(busy, hook(std::to_string(i)));
    size_t ran = 0;
    for (pid_t pid = next - 1; runner.childExited(pid, 0); pid = next - 1)
        ++ran;
    QCOMPARE(ran, HookRunner::QueueLimit + 1); // the one running, then the ones that waited
}

void TestCustomerCommands::commandsNeverRunAsRoot()
{
    int starts = 0;
    HookRunner runner([&](const HookRunner::Command &, std::string &) { ++starts; return pid_t(50); });
    DesktopSession root;
    root.id = "r";
    root.uid = 0;
    runner.run(root, hook("id"));
    runner.runOutsideSession(0, hook("id"));
    QCOMPARE(starts, 0);
}

void TestCustomerCommands::commandRunsAsTheCustomer()
{
    if (::geteuid() != 0)
        QSKIP("running a command as another user needs root; run the suite as root");
    QTemporaryDir folder;
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0777) == 0);
    const QString out = folder.filePath("out");
    HookRunner::Command command;
    command.arguments = {"/bin/sh", "-c", "id -u >" + out.toStdString() + "; ls /proc/self/fd >>" + out.toStdString()
                                              + "; echo \"$MARK\" >>" + out.toStdString()};
    command.uid = 65534;
    command.gid = 65534;
    command.groups = {65534};
    command.folder = "/nonexistent";
    command.environment = {"MARK=customer"};
    std::string error;
    const pid_t pid = HookRunner::startProcess(command, error);
    QVERIFY2(pid > 0, error.c_str());
    int status = -1;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // As the customer, with only the standard descriptors (and the one ls
    // reads the folder with), and the environment it was given.
    QCOMPARE(file.readAll(), QByteArray("65534\n0\n1\n2\n3\ncustomer\n"));
}

// The desktop's own opener where it is installed, GIO's otherwise; the
// address always one argument.
void TestCustomerCommands::webLinkOpener_data()
{
    QTest::addColumn<bool>("xdgOpen");
    QTest::addColumn<QStringList>("command");
    QTest::newRow("xdg-utils installed") << true << QStringList{"/usr/bin/xdg-open", "http://a.example/x y"};
    QTest::newRow("without it") << false << QStringList{"/usr/bin/gio", "open", "http://a.example/x y"};
}

void TestCustomerCommands::webLinkOpener()
{
    QFETCH(bool, xdgOpen);
    QStringList command;
    for (const std::string &argument :
         webLinkCommand("http://a.example/x y", [&](const char *path) { return xdgOpen && !std::strcmp(path, "/usr/bin/xdg-open"); }))
        command << QString::fromStdString(argument);
    QTEST(command, "command");
}

QTEST_GUILESS_MAIN(TestCustomerCommands)
#include "tst_customercommands.moc"
