// The control group killer, on a control group tree and /proc of the test's.

#include "root-guard/sessionkiller.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A fake control group tree and /proc: processes are given a group path.
struct CgroupTree
{
    // The whole fake tree lives in this temporary folder and is removed with it; cgroups() and
    // proc() are the two roots handed to CgroupKiller.
    QTemporaryDir folder;
    QString cgroups() const { return folder.filePath("cgroup"); }
    QString proc() const { return folder.filePath("proc"); }

    // Gives pid a /proc entry: a cgroup file of two lines, and a status whose Uid line repeats uid
    // in all four fields. The default uid 1000 matches user-1000.slice. A failing QVERIFY returns
    // from this helper only.
    void process(qint64 pid, const QByteArray &group, uid_t uid = 1000)
    {
        QDir().mkpath(proc() + "/" + QString::number(pid));
        QFile file(proc() + "/" + QString::number(pid) + "/cgroup");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The v1 named line comes first and points elsewhere, so a killer that read the first line
        // instead of the unified "0::" one would look in the wrong group.
        file.write("1:name=systemd:/elsewhere\n0::" + group + "\n");
        QFile status(proc() + "/" + QString::number(pid) + "/status");
        QVERIFY(status.open(QIODevice::WriteOnly));
        status.write("Name:\tsleep\nState:\tS (sleeping)\nUid:\t" + QByteArray::number(uid) + "\t"
                     + QByteArray::number(uid) + "\t" + QByteArray::number(uid) + "\t" + QByteArray::number(uid)
                     + "\n");
    }
    // A group of the tree, with its cgroup.kill when `withKill`.
    void group(const QByteArray &path, bool withKill, const QList<qint64> &pids = {})
    {
        const QString at = cgroups() + QString::fromUtf8(path);
        QVERIFY(QDir().mkpath(at));
        if (withKill) {
            // An empty cgroup.kill stands for a kernel that offers it; killWritten later shows
            // whether the killer wrote to it.
            QFile kill(at + "/cgroup.kill");
            QVERIFY(kill.open(QIODevice::WriteOnly));
        }
        QFile procs(at + "/cgroup.procs");
        QVERIFY(procs.open(QIODevice::WriteOnly));
        for (qint64 pid : pids)
            procs.write(QByteArray::number(pid) + "\n");
    }
    // Empty means the file exists but nothing was written to it; "(none)" means the group has no
    // cgroup.kill, so the two cases stay apart.
    QByteArray killWritten(const QByteArray &path) const
    {
        QFile kill(cgroups() + QString::fromUtf8(path) + "/cgroup.kill");
        return kill.open(QIODevice::ReadOnly) ? kill.readAll() : QByteArray("(none)");
    }
};
} // namespace

class TestSessionKiller : public QObject
{
    Q_OBJECT

private slots:
    void unitGroups_data();
    void unitGroups();
    void cgroupKillerUsesCgroupKill();
    void cgroupKillerWithoutCgroupKill();
    void cgroupKillerKillsUnregisteredProcesses();
};

void TestSessionKiller::unitGroups_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("group");

    // Each row gives a process's group path, the unit looked for and the expected group: the path
    // cut after the unit's own component, or empty when there is no match.
    QTest::newRow("session") << "/user.slice/user-1000.slice/session-7.scope" << "session-7.scope"
                             << "/user.slice/user-1000.slice/session-7.scope";
    QTest::newRow("another session") << "/user.slice/user-1000.slice/session-8.scope" << "session-7.scope" << "";
    // session-77.scope is expected not to match session-7.scope, so comparing the component as a
    // prefix would fail this row.
    QTest::newRow("a longer id") << "/user.slice/user-1000.slice/session-77.scope" << "session-7.scope" << "";
    QTest::newRow("below the service manager")
        << "/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope" << "user@1000.service"
        << "/user.slice/user-1000.slice/user@1000.service";
    // A scope named like a session but under the user's service manager is expected not to count
    // as a session.
    QTest::newRow("a session's name made by the user")
        << "/user.slice/user-1000.slice/user@1000.service/app.slice/session-7.scope" << "session-7.scope" << "";
    QTest::newRow("elsewhere") << "/system.slice/orbin-guard.service" << "session-7.scope" << "";
    QTest::newRow("root") << "/" << "session-7.scope" << "";
    QTest::newRow("not a path") << "" << "session-7.scope" << "";
}

void TestSessionKiller::unitGroups()
{
    QFETCH(QString, path);
    QFETCH(QString, unit);
    QFETCH(QString, group);
    QCOMPARE(QString::fromStdString(unitGroup(path.toStdString(), unit.toStdString())), group);
}

void TestSessionKiller::cgroupKillerUsesCgroupKill()
{
    CgroupTree tree;
    const QByteArray session = "/user.slice/user-1000.slice/session-7.scope";
    const QByteArray manager = "/user.slice/user-1000.slice/user@1000.service";
    // Every group here has cgroup.kill, and the fake pids below belong to no real process, so only
    // the file's content shows a kill.
    tree.group(session, true);
    tree.group(manager, true);
    tree.group(manager + "/app.slice/session-9.scope", true);
    tree.process(4001, manager + "/init.scope");
    tree.process(4002, "/system.slice/cron.service");
    CgroupKiller killer(tree.cgroups().toStdString(), tree.proc().toStdString());
    DesktopSession seven;
    seven.id = "7";
    DesktopSession nine;
    nine.id = "9";
    std::string report;

    // No process of session 7 anywhere: nothing to kill.
    QVERIFY(killer.killSession(seven, report));
    QCOMPARE(tree.killWritten(session), QByteArray());
    // Now a uid 1000 process sits in session 7's scope, so the same call writes "1" to that
    // scope's cgroup.kill.
    tree.process(4003, session);
    QVERIFY2(killer.killSession(seven, report), report.c_str());
    QCOMPARE(tree.killWritten(session), QByteArray("1"));
    // A group the user named like a session is not taken for one.
    tree.process(4004, manager + "/app.slice/session-9.scope");
    QVERIFY(killer.killSession(nine, report));
    QCOMPARE(tree.killWritten(manager + "/app.slice/session-9.scope"), QByteArray());

    QVERIFY2(killer.killUserManager(1000, report), report.c_str());
    QCOMPARE(tree.killWritten(manager), QByteArray("1"));
    QVERIFY(!killer.killUserManager(0, report));
}

void TestSessionKiller::cgroupKillerWithoutCgroupKill()
{
    // No cgroup.kill (a kernel older than Debian's): nothing is killed one
    // by one, the report says why, and the caller goes on to its next step.
    CgroupTree tree;
    const QByteArray session = "/user.slice/user-1000.slice/session-7.scope";
    // A real sleep process, so its state shows whether anything signalled it; its pid is listed in
    // cgroup.procs, but the group has no cgroup.kill.
    QProcess sleeper;
    sleeper.start("sleep", {"600"});
    QVERIFY(sleeper.waitForStarted());
    tree.process(sleeper.processId(), session);
    tree.group(session, false, {sleeper.processId()});
    CgroupKiller killer(tree.cgroups().toStdString(), tree.proc().toStdString());
    DesktopSession seven;
    seven.id = "7";
    std::string report;
    QVERIFY(!killer.killSession(seven, report));
    QVERIFY2(QString::fromStdString(report).contains("cgroup.kill"), report.c_str());
    // Still running: the killer did not fall back to signalling the pids in cgroup.procs.
    QCOMPARE(sleeper.state(), QProcess::Running);
    sleeper.kill();
    sleeper.waitForFinished();
}

// The customer's processes outside their own groups (a session logind
// never registered stays in the display manager's) are killed; those in
// the user's slice, other users' and the guard's own are not.
void TestSessionKiller::cgroupKillerKillsUnregisteredProcesses()
{
    CgroupTree tree;
    // Real processes, since no cgroup.kill exists here and the test checks their state; the fake
    // /proc gives each pid a group and a uid.
    std::vector<std::unique_ptr<QProcess>> sleepers;
    for (int i = 0; i < 4; ++i) {
        sleepers.push_back(std::make_unique<QProcess>());
        sleepers.back()->start("sleep", {"600"});
        QVERIFY(sleepers.back()->waitForStarted());
    }
    // Only sleeper 0 is both uid 1000 and outside user-1000.slice, so only it is expected to end.
    // Sleepers 1 and 3 are inside the slice, and sleeper 2 belongs to uid 1001.
    tree.process(sleepers[0]->processId(), "/system.slice/lightdm.service");
    tree.process(sleepers[1]->processId(), "/user.slice/user-1000.slice/session-7.scope");
    tree.process(sleepers[2]->processId(), "/system.slice/lightdm.service", 1001);
    tree.process(sleepers[3]->processId(), "/user.slice/user-1000.slice/user@1000.service/app.slice/x.service");
    CgroupKiller killer(tree.cgroups().toStdString(), tree.proc().toStdString());
    std::string report;
    QVERIFY(killer.killUnregistered(1000, report));
    QVERIFY2(QString::fromStdString(report).contains("lightdm.service"), report.c_str());
    // QTRY_COMPARE polls, since the signal takes effect after the call returns.
    QTRY_COMPARE(sleepers[0]->state(), QProcess::NotRunning);
    for (int kept : {1, 2, 3})
        QCOMPARE(sleepers[size_t(kept)]->state(), QProcess::Running);
    // uid 1002 owns no process in the fake /proc, and the call returns false.
    QVERIFY(!killer.killUnregistered(1002, report));
    for (int i : {1, 2, 3}) {
        sleepers[size_t(i)]->kill();
        sleepers[size_t(i)]->waitForFinished();
    }
}

QTEST_GUILESS_MAIN(TestSessionKiller)
#include "tst_sessionkiller.moc"
