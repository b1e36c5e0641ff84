// The PAM step: the customer account only through the lock screen's
// automatic login, and a session's clean start, step by step, on stand-ins
// for each step.

#include "root-renew-desktop/sessionrenewal.h"

#include <QTest>

class TestSessionRenewal : public QObject
{
    Q_OBJECT

private slots:
    void customerOnlyThroughTheLockScreen_data();
    void customerOnlyThroughTheLockScreen();
    void sessionStartsClean_data();
    void sessionStartsClean();
};

// The customer account comes in only through the lock screen's automatic
// login; everyone else, root included, passes untouched.
void TestSessionRenewal::customerOnlyThroughTheLockScreen_data()
{
    QTest::addColumn<bool>("opening");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("gate");

    using G = SessionRenewal::Gate;
    QTest::newRow("the lock screen's login") << false << "lightdm-autologin" << "customer" << int(G::Pass);
    QTest::newRow("its session opening") << true << "lightdm-autologin" << "customer" << int(G::CleanStart);
    QTest::newRow("its service manager") << false << "systemd-user" << "customer" << int(G::Pass);
    QTest::newRow("a session of the service manager's") << true << "systemd-user" << "customer" << int(G::Refuse);
    for (const char *service : {"sshd", "login", "su", "su-l", "lightdm", "cron", "atd", "polkit-1", ""})
        QTest::addRow("customer through '%s'", service) << false << service << "customer" << int(G::Refuse);
    QTest::newRow("SSH, the session step") << true << "sshd" << "customer" << int(G::Refuse);
    QTest::newRow("root over SSH") << false << "sshd" << "root" << int(G::Pass);
    QTest::newRow("the owner's account") << true << "sshd" << "owner" << int(G::Pass);
    QTest::newRow("a name that only starts like it") << false << "sshd" << "customer2" << int(G::Pass);
}

void TestSessionRenewal::customerOnlyThroughTheLockScreen()
{
    QFETCH(bool, opening);
    QFETCH(QString, service);
    QFETCH(QString, user);
    QFETCH(int, gate);
    QCOMPARE(int(SessionRenewal::gate(opening, service.toStdString(), user.toStdString(), "customer")), gate);
    // No customer named: nobody is held.
    QCOMPARE(SessionRenewal::gate(opening, service.toStdString(), user.toStdString(), ""), SessionRenewal::Gate::Pass);
}

// A session's clean start: the jobs, the processes, the leftovers, the
// mounts and the home, in that order, then a last look for processes; any
// step that fails refuses the session and stops there. A session still
// open is no reason to keep anything.
void TestSessionRenewal::sessionStartsClean_data()
{
    QTest::addColumn<int>("openFor"); // ms an earlier session stays open; -1: for good
    QTest::addColumn<QString>("failing"); // the step that fails
    QTest::addColumn<bool>("renew");      // the account's desktop is renewed
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("calls");

    using O = SessionRenewal::Outcome;
    const QString all = "jobs end leftovers unmount renew check";
    QTest::newRow("renewed") << 0 << "" << true << int(O::Renewed) << all;
    QTest::newRow("clean on the home as it was") << 0 << "" << false << int(O::Cleaned)
                                                 << "jobs end leftovers unmount check";
    QTest::newRow("the earlier session closes") << 400 << "" << true << int(O::Renewed) << all;
    QTest::newRow("a session stays open: ended too") << -1 << "" << true << int(O::Renewed) << all;
    QTest::newRow("jobs that cannot go") << 0 << "jobs" << true << int(O::Refused) << "jobs";
    QTest::newRow("processes that will not end") << 0 << "end" << true << int(O::Refused) << "jobs end";
    QTest::newRow("leftovers that stay") << 0 << "leftovers" << true << int(O::Refused) << "jobs end leftovers";
    QTest::newRow("a mount that stays") << 0 << "unmount" << true << int(O::Refused)
                                        << "jobs end leftovers unmount";
    QTest::newRow("the saved desktop refused") << 0 << "renew" << true << int(O::Refused) << all.section(' ', 0, 4);
    QTest::newRow("a process back at the end") << 0 << "check" << true << int(O::Refused) << all;
}

void TestSessionRenewal::sessionStartsClean()
{
    QFETCH(int, openFor);
    QFETCH(QString, failing);
    QFETCH(bool, renew);
    QFETCH(int, outcome);
    QFETCH(QString, calls);
    int64_t now = 0;
    QStringList made;
    std::vector<std::string> said;
    const auto step = [&](const char *name, std::string &error) {
        made << name;
        error = std::string(name) + " failed";
        return failing != name;
    };
    SessionRenewal::Operations operations;
    operations.openSessions = [&](uid_t uid) {
        return uid == 1000 && (openFor < 0 || now < openFor) ? std::vector<std::string>{"c1"} : std::vector<std::string>{};
    };
    operations.removeJobs = [&](const DesktopRenewal::Account &, std::string &, std::string &error) {
        return step("jobs", error);
    };
    operations.endProcesses = [&](uid_t, int64_t, std::string &error) { return step("end", error); };
    operations.removeLeftovers = [&](const DesktopRenewal::Account &, std::string &, std::string &error) {
        return step("leftovers", error);
    };
    operations.unmountHome = [&](const DesktopRenewal::Account &, std::string &, std::string &error) {
        return step("unmount", error);
    };
    if (renew)
        operations.renewHome = [&](const DesktopRenewal::Account &, std::string &error) { return step("renew", error); };
    operations.hasProcesses = [&](uid_t) {
        std::string ignored;
        return !step("check", ignored);
    };
    operations.clock = [&] { return now; };
    operations.pause = [&](int64_t milliseconds) { now += milliseconds; };
    operations.say = [&](const std::string &line) { said.push_back(line); };
    const DesktopRenewal::Account account{"customer", 1000, 1000, "/home/customer"};
    QCOMPARE(int(SessionRenewal::prepareSession(account, operations)), outcome);
    QCOMPARE(made.join(' '), calls);
    // Every outcome is told, with the reason of a refusal, and a wait is
    // bounded.
    QCOMPARE(said.size(), size_t(1));
    if (outcome == int(SessionRenewal::Outcome::Refused)) {
        QVERIFY2(said[0].find("refused") != std::string::npos, said[0].c_str());
        if (failing != "check")
            QVERIFY2(said[0].find(failing.toStdString() + " failed") != std::string::npos, said[0].c_str());
    }
    QVERIFY(now <= SessionRenewal::Limits().sessionsClose + SessionRenewal::Limits().poll);
}

QTEST_GUILESS_MAIN(TestSessionRenewal)
#include "tst_sessionrenewal.moc"
