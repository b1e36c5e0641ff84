// The guard's supervision of the customer's sessions as the daemon says:
// the session windows, the sessions' ends and the orders, with stand-ins for
// logind, the session windows and the killer, on a clock of the test's.

#include "root-guard/guard.h"
#include "root-guard/logindbus.h"
#include "root-guard/sessionkiller.h"
#include "system/viewprotocol.h"
#include "system/viewsocket.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <deque>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

using State = DaemonLine::State;

namespace {
// The sessions as the test sets them; each end is answered as `endAnswer`
// (or `userEndAnswer`) says, or kept for the test to answer.
class FakeSessions : public SessionSource
{
public:
    enum class Answer { Accept, Refuse, Keep };

    std::map<std::string, DesktopSession> listed;
    std::set<std::string> notReady;
    std::map<std::string, int> looks;
    Answer endAnswer = Answer::Accept;
    Answer userEndAnswer = Answer::Accept;
    std::vector<std::string> ends;  // sessions asked to end, in order
    std::vector<uid_t> userEnds;
    std::vector<Done> kept;         // answers the test gives itself

    void add(const std::string &id, uid_t uid = 1000, bool wayland = false)
    {
        DesktopSession session;
        session.id = id;
        session.uid = uid;
        session.display = ":0";
        session.wayland = wayland;
        session.ready = false;
        listed[id] = session;
    }

    std::optional<std::vector<DesktopSession>> current() override
    {
        std::vector<DesktopSession> sessions;
        for (const auto &[id, session] : listed)
            sessions.push_back(session);
        return sessions;
    }
    void inspect(DesktopSession &session) override
    {
        ++looks[session.id];
        session.ready = !notReady.count(session.id);
    }
    void end(const DesktopSession &session, Done done) override
    {
        ends.push_back(session.id);
        answer(endAnswer, std::move(done));
    }
    void endUser(uid_t uid, Done done) override
    {
        userEnds.push_back(uid);
        answer(userEndAnswer, std::move(done));
    }

    // Logind's announcement of a change, as its monitor gives it.
    void announce()
    {
        if (m_changes[0] < 0)
            QVERIFY(::pipe2(m_changes, O_CLOEXEC | O_NONBLOCK) == 0);
        QVERIFY(::write(m_changes[1], "x", 1) == 1);
    }
    int changeDescriptor() override
    {
        if (m_changes[0] < 0 && ::pipe2(m_changes, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        return m_changes[0];
    }
    void changeSeen() override
    {
        char buffer[16];
        while (::read(m_changes[0], buffer, sizeof buffer) > 0) {
        }
    }
    ~FakeSessions() override
    {
        for (int fd : m_changes) {
            if (fd >= 0)
                ::close(fd);
        }
    }

private:
    int m_changes[2] = {-1, -1};

    void answer(Answer how, Done done)
    {
        if (how == Answer::Keep)
            kept.push_back(std::move(done));
        else
            done(how == Answer::Accept, how == Answer::Accept ? "" : "refused by the test");
    }
};

// Session windows that are records: each runs until the guard kills it or
// the test ends it.
class FakeWindows : public WindowStarter
{
public:
    struct Record
    {
        std::string session;
        pid_t pid = 0;
        bool gone = false;   // killed or ended
        bool killed = false; // by the guard
    };

    std::vector<std::shared_ptr<Record>> started;
    std::deque<std::pair<pid_t, int>> ended; // to be reaped

    std::unique_ptr<StartedWindow> start(const DesktopSession &session, std::string &userName,
                                         std::string &) override
    {
        auto record = std::make_shared<Record>();
        record->session = session.id;
        record->pid = m_nextPid++;
        started.push_back(record);
        userName = "tester";
        return std::make_unique<Window>(*this, record);
    }
    bool reapOne(pid_t &pid, int &status) override
    {
        if (ended.empty())
            return false;
        std::tie(pid, status) = ended.front();
        ended.pop_front();
        return true;
    }

    std::shared_ptr<Record> running(const std::string &session) const
    {
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            if ((*it)->session == session && !(*it)->gone)
                return *it;
        }
        return nullptr;
    }
    int starts(const std::string &session) const
    {
        return int(std::count_if(started.begin(), started.end(),
                                 [&](const auto &record) { return record->session == session; }));
    }
    // The session's window ends by itself: `code` is its status, -1 a signal.
    void end(const std::string &session, int code)
    {
        const std::shared_ptr<Record> record = running(session);
        QVERIFY2(record, session.c_str());
        record->gone = true;
        ended.emplace_back(record->pid, code < 0 ? SIGKILL : W_EXITCODE(code, 0));
    }

private:
    class Window : public StartedWindow
    {
    public:
        Window(FakeWindows &owner, std::shared_ptr<Record> record) : m_owner(owner), m_record(std::move(record)) {}
        pid_t pid() const override { return m_record->pid; }
        void exited() override { m_record->gone = true; }
        void kill() override
        {
            QVERIFY2(!m_record->killed, "a window is killed once");
            m_record->killed = true;
            if (!m_record->gone) // its zombie is reaped later, as the kernel's would be
                m_owner.ended.emplace_back(m_record->pid, SIGKILL);
            m_record->gone = true;
        }

    private:
        FakeWindows &m_owner;
        std::shared_ptr<Record> m_record;
    };

    pid_t m_nextPid = 1000;
};

class FakeKiller : public SessionKiller
{
public:
    std::vector<std::pair<std::string, qint64>> sessions; // killed, and when
    std::vector<uid_t> managers;
    std::function<qint64()> clock;

    bool killSession(const DesktopSession &session, std::string &report) override
    {
        sessions.emplace_back(session.id, clock());
        report = "killed by the test";
        return true;
    }
    bool killUserManager(uid_t uid, std::string &report) override
    {
        managers.push_back(uid);
        report = "killed by the test";
        return true;
    }
    // Processes of the customer's outside any session, found once.
    std::vector<uid_t> unregisteredAsked;
    int unregistered = 0;
    bool killUnregistered(uid_t uid, std::string &report) override
    {
        unregisteredAsked.push_back(uid);
        if (unregistered == 0)
            return false;
        report = std::to_string(unregistered) + " processes";
        unregistered = 0;
        return true;
    }
};

class FakeLogindCalls : public LogindCalls
{
public:
    std::optional<Answer> answer; // none: kept unanswered
    std::vector<Logind::PowerAction> asked;
    std::vector<Done> kept;

    void terminateSession(const std::string &, Done) override { QFAIL("sessions end through the source"); }
    void terminateUser(uid_t, Done) override { QFAIL("users end through the source"); }
    void powerAction(Logind::PowerAction action, Done done) override
    {
        asked.push_back(action);
        if (answer)
            done(*answer);
        else
            kept.push_back(std::move(done));
    }
};

// The guard driven by hand: its sessions, windows, killer and logind are the
// test's, and so is its clock; at() sets the clock and runs one round, and
// daemon() says what the daemon says at that time. The customer is user 1000.
struct GuardRig
{
    FakeSessions sessions;
    FakeWindows windows;
    FakeKiller killer;
    FakeLogindCalls logind;
    qint64 now = 0;
    std::vector<Logind::PowerAction> kernel;
    Guard::Options options;
    std::unique_ptr<Guard> guard;

    GuardRig()
    {
        options.program = "/usr/lib/orbin/orbin-session";
        options.customerUid = 1000;
        options.clock = [this] { return now; };
        options.kernelPowerAction = [this](Logind::PowerAction action) { kernel.push_back(action); };
        killer.clock = [this] { return now; };
    }
    void start()
    {
        guard = std::make_unique<Guard>(sessions, options, Guard::Dependencies{&windows, &killer, &logind, {}});
        guard->start();
    }
    void at(qint64 time)
    {
        now = time;
        guard->tick();
    }
    void daemon(State state, qint64 time)
    {
        now = time;
        guard->setDaemonState(state);
    }
    // The session's window ends (or is killed) and the guard's next round,
    // at `time`, sees it.
    void windowEnds(const std::string &session, int code, qint64 time)
    {
        windows.end(session, code);
        at(time);
    }
};
} // namespace

class TestGuard : public QObject
{
    Q_OBJECT

private slots:
    void goneSessionsLoseTheirWindow_data();
    void goneSessionsLoseTheirWindow();
    void withTheDaemon_data();
    void withTheDaemon();
    void failedEndEscalates_data();
    void failedEndEscalates();
    void userEndedOnlyWithoutOtherSessions_data();
    void userEndedOnlyWithoutOtherSessions();
    void hungEndHoldsUpNoOtherSession();
    void daemonsCommandsRunWhereTheCustomerIs();
    void withoutACustomerNothingIsSupervised();
    void statusTellsSessionsWindowsAndEvents();
    void newSessionStartsAsSoonAsReady();
    void newSessionIsSeenWhenAnnounced();
    void powerActions_data();
    void powerActions();
    void unregisteredProcessesAreLookedFor();
    void daemonLineCarriesTheOrders();
};

void TestGuard::goneSessionsLoseTheirWindow_data()
{
    QTest::addColumn<bool>("closing"); // still listed, but closing

    QTest::newRow("no longer listed") << false;
    QTest::newRow("closing") << true;
}

void TestGuard::goneSessionsLoseTheirWindow()
{
    QFETCH(bool, closing);
    GuardRig rig;
    rig.sessions.add("1");
    rig.sessions.add("2");
    rig.start();
    rig.daemon(State::Unlocked, 0);
    const auto first = rig.windows.running("1");
    QVERIFY(first && rig.windows.running("2"));

    if (closing)
        rig.sessions.listed["1"].closing = true;
    else
        rig.sessions.listed.erase("1");
    rig.at(rig.options.intervals.refresh);
    QVERIFY(first->killed);
    QVERIFY(!rig.windows.running("1"));
    QVERIFY(rig.windows.running("2"));
    // Its killed window, reaped later, is nobody's: no start follows.
    rig.at(5000);
    QCOMPARE(rig.windows.starts("1"), 1);
    QCOMPARE(rig.windows.starts("2"), 1);
    QVERIFY(rig.sessions.ends.empty());
}

// The customer's sessions get the session window while the daemon says
// unlocked, and end once it has locked, never opened them, or stayed away;
// another account's session is left alone.
void TestGuard::withTheDaemon_data()
{
    // "ms what": unlocked, locked, released, away; exit (the window ends with
    // status 0), kill (by a signal); -: a round only.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<qint64>("endedAt"); // -1: never
    QTest::addColumn<int>("windows");    // session windows started

    QTest::newRow("logout") << QStringList{"0 unlocked", "100 -", "5000 locked", "5900 -", "6000 -"} << qint64(6000) << 1;
    QTest::newRow("window closed comes back within 1 s")
        << QStringList{"0 unlocked", "100 exit", "600 -", "1000 -", "1100 -"} << qint64(-1) << 2;
    QTest::newRow("window killed again and again: back each time, the session stays")
        << QStringList{"0 unlocked", "100 kill", "1000 -", "1100 kill", "2000 -", "2100 kill", "3000 -", "60000 -"}
        << qint64(-1) << 4;
    QTest::newRow("a window that ends at once is started at most once a second")
        << QStringList{"0 unlocked", "10 kill", "20 -", "500 -", "999 -"} << qint64(-1) << 1;
    QTest::newRow("never unlocked") << QStringList{"0 locked", "1000 -", "1900 -", "2000 -"} << qint64(2000) << 0;
    QTest::newRow("unlocked just after it appeared")
        << QStringList{"0 locked", "1000 unlocked", "9000 -"} << qint64(-1) << 1;
    QTest::newRow("daemon away for good")
        << QStringList{"0 unlocked", "100 away", "30000 -", "30100 -"} << qint64(30100) << 1;
    QTest::newRow("daemon back in time")
        << QStringList{"0 unlocked", "100 away", "5000 unlocked", "40000 -"} << qint64(-1) << 1;
    QTest::newRow("released") << QStringList{"0 unlocked", "100 released", "5000 -", "50000 -"} << qint64(-1) << 1;
}

void TestGuard::withTheDaemon()
{
    QFETCH(QStringList, steps);
    QFETCH(qint64, endedAt);
    QFETCH(int, windows);
    GuardRig rig;
    rig.sessions.endAnswer = FakeSessions::Answer::Keep;
    rig.sessions.add("c", 1000);
    rig.sessions.add("o", 1001); // the owner's, say
    rig.start();
    for (const QString &step : steps) {
        const qint64 time = step.section(' ', 0, 0).toLongLong();
        const QString what = step.section(' ', 1);
        if (what == "unlocked")
            rig.daemon(State::Unlocked, time);
        else if (what == "locked")
            rig.daemon(State::Locked, time);
        else if (what == "released")
            rig.daemon(State::Released, time);
        else if (what == "away")
            rig.daemon(State::Unknown, time);
        else if (what == "exit" || what == "kill")
            rig.windows.end("c", what == "exit" ? 0 : -1);
        rig.at(time);
        const bool ended = endedAt >= 0 && time >= endedAt;
        QCOMPARE(rig.sessions.ends, ended ? std::vector<std::string>{"c"} : std::vector<std::string>{});
    }
    QCOMPARE(rig.windows.starts("c"), windows);
    QCOMPARE(rig.windows.starts("o"), 0);
    if (endedAt >= 0) {
        // Everything the customer runs goes with the session.
        rig.sessions.kept.front()(true, {});
        QCOMPARE(rig.sessions.userEnds, std::vector<uid_t>{1000});
    }
    if (steps.contains("100 released"))
        QVERIFY(!rig.windows.running("c"));
}

// A session the guard ends gets no new window while it goes; a failed end is
// asked again every 2 s, and 10 s after the first attempt its processes and
// its user's service manager are killed.
void TestGuard::failedEndEscalates_data()
{
    QTest::addColumn<int>("answer"); // FakeSessions::Answer
    QTest::addColumn<int>("asked");  // times the end was asked for before the escalation
    QTest::addColumn<int>("userEnds");

    QTest::newRow("refused") << int(FakeSessions::Answer::Refuse) << 5 << 0;
    QTest::newRow("never answered") << int(FakeSessions::Answer::Keep) << 1 << 0;
    QTest::newRow("accepted, and the session stays") << int(FakeSessions::Answer::Accept) << 1 << 1;
}

void TestGuard::failedEndEscalates()
{
    QFETCH(int, answer);
    QFETCH(int, asked);
    QFETCH(int, userEnds);
    GuardRig rig;
    rig.sessions.add("1");
    rig.sessions.endAnswer = FakeSessions::Answer(answer);
    rig.start();
    rig.daemon(State::Unlocked, 0);
    // The server's logout: ended 1 s after the daemon locks.
    rig.daemon(State::Locked, 2000);
    rig.at(2999);
    QVERIFY(rig.sessions.ends.empty());
    rig.at(3000);
    QCOMPARE(rig.sessions.ends.size(), size_t(1));

    // Its window ends meanwhile: it is not started again.
    rig.windowEnds("1", -1, 4000);
    for (qint64 time = 5000; time <= 12000; time += 1000)
        rig.at(time);
    rig.at(12999);
    QCOMPARE(rig.windows.starts("1"), 1);
    QCOMPARE(int(rig.sessions.ends.size()), asked);
    QCOMPARE(int(rig.sessions.userEnds.size()), userEnds);
    QVERIFY(rig.killer.sessions.empty());

    // 10 s after the first attempt: killed through its control group, the
    // user's service manager too; again every 2 s while it is there.
    rig.at(13000);
    QCOMPARE(rig.killer.sessions.size(), size_t(1));
    QCOMPARE(rig.killer.sessions[0].first, std::string("1"));
    QCOMPARE(rig.killer.managers, std::vector<uid_t>{1000});
    rig.at(15000);
    QCOMPARE(rig.killer.sessions.size(), size_t(2));
    // Then less and less often.
    rig.at(18999);
    QCOMPARE(rig.killer.sessions.size(), size_t(2));
    rig.at(19000);
    QCOMPARE(rig.killer.sessions.size(), size_t(3));

    // Gone at last: nothing more is done for it.
    rig.sessions.listed.erase("1");
    rig.at(20000);
    const size_t kills = rig.killer.sessions.size();
    rig.at(60000);
    QCOMPARE(rig.killer.sessions.size(), kills);
    QCOMPARE(rig.windows.starts("1"), 1);
}

// Everything the customer runs is ended (TerminateUser) only once no other
// session of theirs stays open: a second session that the daemon never
// opened, appearing at the logout, is ended a second later than the first.
void TestGuard::userEndedOnlyWithoutOtherSessions_data()
{
    QTest::addColumn<bool>("second");

    QTest::newRow("alone") << false;
    QTest::newRow("with a second session, ended later") << true;
}

void TestGuard::userEndedOnlyWithoutOtherSessions()
{
    QFETCH(bool, second);
    GuardRig rig;
    rig.sessions.add("1");
    rig.start();
    rig.daemon(State::Unlocked, 0);
    if (second)
        rig.sessions.add("2");
    rig.daemon(State::Locked, 2000);
    rig.at(3000);
    QCOMPARE(rig.sessions.ends, std::vector<std::string>{"1"});
    QCOMPARE(rig.sessions.userEnds, second ? std::vector<uid_t>{} : std::vector<uid_t>{1000});
    rig.at(4000);
    QCOMPARE(rig.sessions.ends, second ? (std::vector<std::string>{"1", "2"}) : std::vector<std::string>{"1"});
    QCOMPARE(rig.sessions.userEnds, std::vector<uid_t>{1000});

    // Still there 10 s on: the first session's processes are killed, the
    // user's service manager only where its end was not left to the second.
    rig.at(13000);
    QCOMPARE(rig.killer.sessions.size(), size_t(1));
    QCOMPARE(rig.killer.managers, second ? std::vector<uid_t>{} : std::vector<uid_t>{1000});
}

// The last customer's session, whose end logind does not answer, holds up
// neither the next customer's session nor its window, and its end never
// reaches the next customer's session through their user.
void TestGuard::hungEndHoldsUpNoOtherSession()
{
    GuardRig rig;
    rig.sessions.add("1");
    rig.sessions.endAnswer = FakeSessions::Answer::Keep;
    rig.start();
    rig.daemon(State::Unlocked, 0);
    rig.daemon(State::Locked, 1000);
    rig.at(2000);
    QCOMPARE(rig.sessions.kept.size(), size_t(1));

    // The next customer's session, while logind does not answer for the
    // first: it gets its window, and again in the very round that sees it
    // killed.
    rig.daemon(State::Unlocked, 3000);
    rig.sessions.add("2");
    rig.at(4000);
    QVERIFY(rig.windows.running("2"));
    rig.windowEnds("2", -1, 5000);
    QCOMPARE(rig.windows.starts("2"), 2);
    QVERIFY(rig.windows.running("2"));

    // The late answer is a refusal: asked again on the next round; accepted
    // then, everything the customer runs is left alone while the second
    // session is open.
    rig.sessions.endAnswer = FakeSessions::Answer::Accept;
    rig.sessions.kept[0](false, "no answer within 3000 ms");
    rig.at(6000);
    QCOMPARE(rig.sessions.ends, (std::vector<std::string>{"1", "1"}));
    QVERIFY(rig.sessions.userEnds.empty());
    rig.at(12000);
    QCOMPARE(rig.killer.sessions.size(), size_t(1));
    QCOMPARE(rig.killer.sessions[0].first, std::string("1"));
    QVERIFY(rig.killer.managers.empty());
    QVERIFY(rig.windows.running("2"));
}

// The daemon's command lines run as the customer: in the session when there
// is one, held for the session the greeter is starting, outside any session
// (no display) when there is none.
void TestGuard::daemonsCommandsRunWhereTheCustomerIs()
{
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    const uid_t customer = nobody->pw_uid;
    QStringList ran;
    auto starter = [&](const HookRunner::Command &command, std::string &) -> pid_t {
        const bool display = std::any_of(command.environment.begin(), command.environment.end(),
                                         [](const std::string &e) { return e == "DISPLAY=:0"; });
        ran << QString::fromStdString(command.arguments.back()) + (display ? " in the session" : " outside");
        return command.uid == customer ? pid_t(4000 + ran.size()) : -1;
    };
    GuardRig rig;
    rig.options.customerUid = customer;
    Guard::Dependencies dependencies{&rig.windows, &rig.killer, &rig.logind, starter};
    rig.guard = std::make_unique<Guard>(rig.sessions, rig.options, dependencies);
    rig.guard->start();
    auto hook = [](const char *line) { return CustomerCommand{CustomerCommand::Kind::CommandLine, line}; };

    rig.guard->setDaemonState(State::Locked);
    rig.guard->runForCustomer(hook("pay"));
    QCOMPARE(ran, QStringList{"pay outside"});

    // Unlocked: the greeter is starting the session; ONLOGIN waits for it.
    rig.guard->setDaemonState(State::Unlocked);
    rig.guard->runForCustomer(hook("login"));
    QCOMPARE(ran.size(), 1);
    rig.sessions.add("c", customer);
    rig.at(1000); // listed again
    QCOMPARE(ran, (QStringList{"pay outside", "login in the session"}));
}

// With CUSTOMER unset the guard supervises no session and runs no command
// line: there is nobody it may run them as.
void TestGuard::withoutACustomerNothingIsSupervised()
{
    int commands = 0;
    GuardRig rig;
    rig.options.customerUid.reset();
    const auto starter = [&](const HookRunner::Command &, std::string &) { return pid_t(4000 + ++commands); };
    Guard::Dependencies dependencies{&rig.windows, &rig.killer, &rig.logind, starter};
    rig.guard = std::make_unique<Guard>(rig.sessions, rig.options, dependencies);
    rig.sessions.add("1", 1000);
    rig.guard->start();
    rig.daemon(State::Unlocked, 0);
    const CustomerCommand hook{CustomerCommand::Kind::CommandLine, "true"};
    rig.guard->runForCustomer(hook);
    rig.daemon(State::Locked, 1000);
    rig.guard->runForCustomer(hook);
    rig.at(60000);
    QCOMPARE(rig.windows.starts("1"), 0);
    QVERIFY(rig.sessions.ends.empty());
    QVERIFY(rig.killer.unregisteredAsked.empty());
    QCOMPARE(commands, 0);
}

// What orbin-guard --status prints: the daemon's state, each session with
// its user and its window, and the restarts and ends of the last hour;
// written at most once a second.
void TestGuard::statusTellsSessionsWindowsAndEvents()
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("status"));
    auto status = [&] {
        QFile read(file);
        return read.open(QIODevice::ReadOnly) ? QString::fromUtf8(read.readAll()) : QString();
    };
    GuardRig rig;
    rig.options.statusFile = file.toStdString();
    rig.sessions.add("1", 1000);
    rig.start();
    QVERIFY(status().startsWith(QStringLiteral("guard: process %1, running since ").arg(::getpid())));
    QVERIFY2(status().contains(QStringLiteral("\ndaemon: not connected\n")), qPrintable(status()));
    QVERIFY2(status().contains(QStringLiteral("session 1 (display :0): user ")), qPrintable(status()));
    QVERIFY2(status().contains(QStringLiteral("; no session window\n")), qPrintable(status()));
    QVERIFY(status().contains(QStringLiteral("restarts and ends in the last hour: none\n")));

    rig.daemon(State::Unlocked, 500); // too soon to write again
    QVERIFY(!status().contains(QStringLiteral("unlocked")));
    rig.at(1000);
    QVERIFY2(status().contains(QStringLiteral("\ndaemon: unlocked\n")), qPrintable(status()));
    QVERIFY2(status().contains(QStringLiteral("; session window 1000\n")), qPrintable(status()));

    rig.windowEnds("1", -1, 2000);
    QVERIFY2(status().contains(QStringLiteral("; session window 1001\n")), qPrintable(status()));
    QVERIFY(status().contains(QStringLiteral("restarts and ends in the last hour: 1\n")));
    QVERIFY2(status().contains(QStringLiteral(" session 1 (display :0): session window started again\n")),
             qPrintable(status()));

    rig.daemon(State::Locked, 3000);
    rig.at(4000);
    QVERIFY2(status().contains(QStringLiteral("; being ended; session window 1001\n")), qPrintable(status()));
    QVERIFY(status().contains(QStringLiteral("restarts and ends in the last hour: 2\n")));
}

void TestGuard::newSessionStartsAsSoonAsReady()
{
    GuardRig rig;
    rig.sessions.add("1");
    rig.sessions.notReady = {"1", "2"};
    rig.start();
    rig.daemon(State::Unlocked, 0);
    QCOMPARE(rig.windows.starts("1"), 0);
    // Looked at on every round, and the rounds are short while it waits.
    QCOMPARE(rig.guard->tickInterval(), rig.options.intervals.readyPoll);
    const int looks = rig.sessions.looks["1"];
    rig.at(50);
    rig.at(100);
    QCOMPARE(rig.sessions.looks["1"], looks + 2);
    QCOMPARE(rig.windows.starts("1"), 0);

    rig.sessions.notReady.erase("1");
    rig.at(150);
    QCOMPARE(rig.windows.starts("1"), 1);
    QCOMPARE(rig.guard->tickInterval(), rig.options.intervals.tick);
    // Once started, it is not looked at again.
    rig.at(200);
    rig.windowEnds("1", -1, 1200);
    QCOMPARE(rig.windows.starts("1"), 2);
    QCOMPARE(rig.sessions.looks["1"], looks + 3);

    // A session that never gets ready gets its window all the same, late.
    rig.sessions.add("2");
    rig.at(3000); // listed again
    QCOMPARE(rig.sessions.looks["2"], 1);
    rig.at(3000 + rig.options.intervals.readyDeadline - 1);
    QCOMPARE(rig.windows.starts("2"), 0);
    rig.at(3000 + rig.options.intervals.readyDeadline);
    QCOMPARE(rig.windows.starts("2"), 1);
}

void TestGuard::newSessionIsSeenWhenAnnounced()
{
    // The clock stands still: the sessions are never due to be listed
    // again, only the announcement brings the new one in.
    GuardRig rig;
    rig.sessions.add("1");
    rig.start();
    rig.daemon(State::Unlocked, 0);
    rig.sessions.add("2");
    rig.sessions.announce();
    QTRY_COMPARE(rig.windows.starts("2"), 1);
    QCOMPARE(rig.windows.starts("1"), 1);
}

void TestGuard::powerActions_data()
{
    QTest::addColumn<bool>("on");
    QTest::addColumn<int>("answer"); // 1 accepted, 0 refused, -1 none yet
    QTest::addColumn<bool>("kernel");

    QTest::newRow("logind accepts") << true << 1 << false;
    QTest::newRow("logind refuses") << true << 0 << true;
    QTest::newRow("logind does not answer in time") << true << -1 << true;
    QTest::newRow("power actions off") << false << 1 << false;
}

void TestGuard::powerActions()
{
    QFETCH(bool, on);
    QFETCH(int, answer);
    QFETCH(bool, kernel);
    GuardRig rig;
    rig.options.powerActions = on;
    if (answer >= 0)
        rig.logind.answer = LogindCalls::Answer{answer == 1, {}, answer == 1 ? "" : "refused by the test"};
    rig.sessions.add("1");
    rig.start();
    rig.daemon(State::Unlocked, 0);
    rig.guard->powerOrdered(Logind::PowerAction::Reboot);
    rig.guard->powerOrdered(Logind::PowerAction::Reboot);
    rig.at(100);
    // Asked once: the second order comes while the first is not answered
    // or was carried out.
    QCOMPARE(rig.logind.asked.size(), size_t(on ? (answer >= 0 ? 2 : 1) : 0));
    if (answer < 0) {
        QVERIFY(rig.kernel.empty()); // the round was not held up
        rig.logind.kept[0]({false, {}, "no answer within 3000 ms"});
    }
    QCOMPARE(!rig.kernel.empty(), kernel);
    if (kernel)
        QVERIFY(rig.kernel[0] == Logind::PowerAction::Reboot);
    // Whatever logind did, the session's window runs on.
    QVERIFY(rig.windows.running("1"));
}

// The guard looks for the customer's unregistered processes at every
// listing, until the release.
void TestGuard::unregisteredProcessesAreLookedFor()
{
    GuardRig rig;
    rig.start();
    rig.daemon(State::Locked, 0);
    rig.killer.unregistered = 2;
    rig.at(1500);
    QVERIFY(!rig.killer.unregisteredAsked.empty());
    QVERIFY(std::all_of(rig.killer.unregisteredAsked.begin(), rig.killer.unregisteredAsked.end(),
                        [](uid_t uid) { return uid == 1000; }));
    QCOMPARE(rig.killer.unregistered, 0);
    rig.daemon(State::Released, 1500);
    rig.killer.unregisteredAsked.clear();
    rig.at(5000);
    QVERIFY(rig.killer.unregisteredAsked.empty());
}

// The line to the daemon as the guard hears it: the lock state and the
// orders as the daemon sends them; what is not a message of the daemon's
// loses the line, which is made again.
void TestGuard::daemonLineCarriesTheOrders()
{
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("views")));
    ViewServer daemon;
    QByteArray error;
    QVERIFY2(daemon.listen(path, error), error.constData());
    QList<QPointer<ViewPeer>> peers;
    connect(&daemon, &ViewServer::peerConnected, this, [&](ViewPeer *peer) { peers << peer; });

    DaemonLine line(path, ::geteuid());
    QList<State> states;
    std::vector<CustomerCommand> commands;
    std::vector<Logind::PowerAction> power;
    connect(&line, &DaemonLine::stateChanged, this, [&](State state) { states << state; });
    connect(&line, &DaemonLine::runForCustomer, this, [&](const CustomerCommand &c) { commands.push_back(c); });
    connect(&line, &DaemonLine::powerOrdered, this, [&](Logind::PowerAction action) { power.push_back(action); });
    line.start();
    QTRY_COMPARE(peers.size(), 1);

    using ViewProtocol::Order;
    const std::pair<Order, QByteArray> sent[] = {
        {Order::Unlocked, {}},
        {Order::Run, "echo 'paid' >/tmp/x"},
        {Order::Browse, "http://cafe.test/a b"},
        {Order::Reboot, {}},
        {Order::PowerOff, {}},
        {Order::Released, {}},
    };
    for (const auto &[kind, argument] : sent)
        QVERIFY(peers[0]->send(*ViewProtocol::encode(kind, argument)));
    QTRY_COMPARE(states, (QList<State>{State::Unlocked, State::Released}));
    QCOMPARE(commands.size(), size_t(2));
    QVERIFY(commands[0].kind == CustomerCommand::Kind::CommandLine);
    QCOMPARE(commands[0].argument, std::string("echo 'paid' >/tmp/x"));
    QVERIFY(commands[1].kind == CustomerCommand::Kind::WebLink);
    QCOMPARE(commands[1].argument, std::string("http://cafe.test/a b"));
    QVERIFY(power == (std::vector<Logind::PowerAction>{Logind::PowerAction::Reboot, Logind::PowerAction::PowerOff}));

    // A view's word from the daemon: the line is lost, the state unknown
    // until the daemon says it again on a new line.
    QVERIFY(peers[0]->send(*ViewProtocol::encode(ViewProtocol::Event::Logout)));
    QTRY_COMPARE(states.last(), State::Unknown);
    QCOMPARE(line.state(), State::Unknown);
    QTRY_COMPARE(peers.size(), 2);
    QVERIFY(peers[1]->send(*ViewProtocol::encode(Order::Locked)));
    QTRY_COMPARE(states.last(), State::Locked);
}

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
