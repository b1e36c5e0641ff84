// The guard's parts that need no display: its line to the client, its rules,
// the client's environment, its orchestration of sessions and clients (with
// stand-ins for logind, the clients and the killer, on a clock of the
// test's), its bus connection against a logind of the test's own, the
// display probe, the control group killer on a tree of the test's, the
// journal that never waits and, as root, how the client is started.

#include "guard/clientenvironment.h"
#include "guard/clientprocess.h"
#include "guard/displayprobe.h"
#include "guard/guard.h"
#include "guard/guardrules.h"
#include "guard/journal.h"
#include "guard/lightdmlogin.h"
#include "guard/logindbus.h"
#include "guard/sessionkiller.h"
#include "guard/sessionrenewal.h"
#include "system/guardprotocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <systemd/sd-bus.h>

#include <atomic>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <pwd.h>
#include <unistd.h>

using GuardProtocol::Message;
using Action = GuardRules::Action;

Q_DECLARE_METATYPE(Action)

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
    bool fixed = false;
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
    bool isFixed() const override { return fixed; }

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

// Clients that are records: each reports locked and holding unless told
// otherwise, and ends when the test says so.
class FakeClients : public ClientStarter
{
public:
    struct Record
    {
        std::string session;
        pid_t pid = 0;
        bool gone = false;   // killed or ended
        bool killed = false; // by the guard
        bool reports = true;
        bool locked = true; // what its reports say
        std::deque<Message> queued;
    };

    std::vector<std::shared_ptr<Record>> started;
    std::deque<std::pair<pid_t, int>> ended; // to be reaped
    std::set<std::string> unlocked;          // sessions whose clients report unlocked
    std::vector<pid_t> earlier;              // an earlier guard's clients
    std::vector<pid_t> earlierKilled;
    std::vector<pid_t> leftovers() override { return earlier; }
    void killLeftover(pid_t pid) override { earlierKilled.push_back(pid); }

    std::unique_ptr<StartedClient> start(const DesktopSession &session, std::string &userName,
                                         std::string &) override
    {
        auto record = std::make_shared<Record>();
        record->session = session.id;
        record->pid = m_nextPid++;
        record->locked = !unlocked.count(session.id);
        started.push_back(record);
        userName = "tester";
        return std::make_unique<Client>(*this, record);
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
    // The session's client ends by itself: `code` is its status, -1 a signal.
    void end(const std::string &session, int code)
    {
        const std::shared_ptr<Record> record = running(session);
        QVERIFY2(record, session.c_str());
        record->gone = true;
        ended.emplace_back(record->pid, code < 0 ? SIGKILL : W_EXITCODE(code, 0));
    }

private:
    class Client : public StartedClient
    {
    public:
        Client(FakeClients &owner, std::shared_ptr<Record> record) : m_owner(owner), m_record(std::move(record)) {}
        pid_t pid() const override { return m_record->pid; }
        std::vector<Message> takeMessages() override
        {
            std::vector<Message> messages(m_record->queued.begin(), m_record->queued.end());
            m_record->queued.clear();
            if (m_record->reports && !m_record->gone) {
                Message report;
                report.report = {m_record->locked, true};
                messages.push_back(report);
            }
            return messages;
        }
        void exited() override { m_record->gone = true; }
        void kill() override
        {
            QVERIFY2(!m_record->killed, "a client is killed once");
            m_record->killed = true;
            if (!m_record->gone) // its zombie is reaped later, as the kernel's would be
                m_owner.ended.emplace_back(m_record->pid, SIGKILL);
            m_record->gone = true;
        }

    private:
        FakeClients &m_owner;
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

// The guard driven by hand: its sessions, clients, killer and logind are the
// test's, and so is its clock; at() sets the clock and runs one round.
struct GuardRig
{
    FakeSessions sessions;
    FakeClients clients;
    FakeKiller killer;
    FakeLogindCalls logind;
    qint64 now = 0;
    std::vector<Logind::PowerAction> kernel;
    Guard::Options options;
    std::unique_ptr<Guard> guard;

    GuardRig()
    {
        options.program = "/usr/lib/orbin/orbin";
        options.clock = [this] { return now; };
        options.kernelPowerAction = [this](Logind::PowerAction action) { kernel.push_back(action); };
        killer.clock = [this] { return now; };
    }
    void start()
    {
        guard = std::make_unique<Guard>(sessions, options, Guard::Parts{&clients, &killer, &logind, {}});
        guard->start();
    }
    void at(qint64 time)
    {
        now = time;
        guard->tick();
    }
    // The session's client ends (or is killed) and the guard's next round,
    // at `time`, sees it.
    void clientEnds(const std::string &session, int code, qint64 time)
    {
        clients.end(session, code);
        at(time);
    }
};

// A logind of the test's own, at the other end of a socket pair, served by a
// thread of its own per connection: it answers every call at once, except
// that it keeps TerminateSession unanswered (hang), refuses it (refuse),
// closes the connection on it (close), never even completes the
// connection's handshake (mute), or cannot be connected to (absent).
class TestLogind
{
public:
    enum class Mode { Accept, Refuse, Hang, Close, Mute, Absent };
    std::atomic<Mode> mode;
    std::atomic<int> calls{0};

    explicit TestLogind(Mode initial) : mode(initial) {}
    ~TestLogind()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }

    int connect(sd_bus **bus)
    {
        if (mode == Mode::Absent)
            return -ENOENT;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
            return -errno;
        m_threads.emplace_back([this, fd = pair[1], mute = mode == Mode::Mute] { serve(fd, mute); });
        sd_bus *client = nullptr;
        int status = sd_bus_new(&client);
        if (status >= 0)
            status = sd_bus_set_fd(client, pair[0], pair[0]);
        if (status >= 0)
            status = sd_bus_start(client);
        if (status < 0) {
            sd_bus_unref(client);
            return status;
        }
        *bus = client;
        return 0;
    }

private:
    // One connection's state, on its serving thread alone.
    struct Connection
    {
        TestLogind *logind = nullptr;
        bool close = false;
        std::vector<sd_bus_message *> held; // never answered
    };

    static int onCall(sd_bus_message *message, void *data, sd_bus_error *)
    {
        auto *connection = static_cast<Connection *>(data);
        ++connection->logind->calls;
        const Mode mode = connection->logind->mode;
        if (std::string(sd_bus_message_get_member(message)) != "TerminateSession" || mode == Mode::Accept)
            return sd_bus_reply_method_return(message, "");
        if (mode == Mode::Refuse)
            return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.AccessDenied", "refused by the test");
        if (mode == Mode::Close)
            connection->close = true;
        else
            connection->held.push_back(sd_bus_message_ref(message));
        return 1;
    }

    void serve(int fd, bool mute)
    {
        if (mute) {
            while (!m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
            return;
        }
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("TerminateSession", "s", "", onCall, 0),
            SD_BUS_METHOD("TerminateUser", "u", "", onCall, 0),
            SD_BUS_METHOD("Reboot", "b", "", onCall, 0),
            SD_BUS_METHOD("PowerOff", "b", "", onCall, 0),
            SD_BUS_VTABLE_END,
        };
        Connection connection;
        connection.logind = this;
        sd_bus *bus = nullptr;
        sd_id128_t id;
        sd_id128_randomize(&id);
        if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 || sd_bus_set_server(bus, 1, id) < 0
            || sd_bus_set_anonymous(bus, 1) < 0
            || sd_bus_add_object_vtable(bus, nullptr, Logind::ManagerPath, Logind::ManagerInterface, manager,
                                        &connection) < 0
            || sd_bus_start(bus) < 0) {
            qWarning("the test's logind could not be set up");
            sd_bus_unref(bus);
            return;
        }
        while (!m_stop && !connection.close) {
            const int status = sd_bus_process(bus, nullptr);
            if (status < 0)
                break;
            if (status == 0)
                sd_bus_wait(bus, 20'000);
        }
        for (sd_bus_message *message : connection.held)
            sd_bus_message_unref(message);
        sd_bus_close_unref(bus);
    }

    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// A fake control group tree and /proc: processes are given a group path.
struct CgroupTree
{
    QTemporaryDir folder;
    QString cgroups() const { return folder.filePath("cgroup"); }
    QString proc() const { return folder.filePath("proc"); }

    void process(qint64 pid, const QByteArray &group, uid_t uid = 1000)
    {
        QDir().mkpath(proc() + "/" + QString::number(pid));
        QFile file(proc() + "/" + QString::number(pid) + "/cgroup");
        QVERIFY(file.open(QIODevice::WriteOnly));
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
            QFile kill(at + "/cgroup.kill");
            QVERIFY(kill.open(QIODevice::WriteOnly));
        }
        QFile procs(at + "/cgroup.procs");
        QVERIFY(procs.open(QIODevice::WriteOnly));
        for (qint64 pid : pids)
            procs.write(QByteArray::number(pid) + "\n");
    }
    QByteArray killWritten(const QByteArray &path) const
    {
        QFile kill(cgroups() + QString::fromUtf8(path) + "/cgroup.kill");
        return kill.open(QIODevice::ReadOnly) ? kill.readAll() : QByteArray("(none)");
    }
};
} // namespace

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

    void goneSessionsLoseTheirClient_data();
    void goneSessionsLoseTheirClient();
    void earlierGuardsClientsGoOnceLocked_data();
    void earlierGuardsClientsGoOnceLocked();
    void allowances_data();
    void allowances();
    void failedEndKeepsALockedClientAndEscalates_data();
    void failedEndKeepsALockedClientAndEscalates();
    void userEndedOnlyWithoutOtherSessions_data();
    void userEndedOnlyWithoutOtherSessions();
    void logoutEndsTheSessionForAFreshDesktop_data();
    void logoutEndsTheSessionForAFreshDesktop();
    void customerOnlyThroughTheLockScreen_data();
    void customerOnlyThroughTheLockScreen();
    void sessionStartsClean_data();
    void sessionStartsClean();
    void withTheDaemon_data();
    void withTheDaemon();
    void daemonsCommandsRunWhereTheCustomerIs();
    void lightdmDropInFollowsTheSetting();
    void statusTellsSessionsClientsAndEvents();
    void newSessionStartsAsSoonAsReady();
    void newSessionIsSeenWhenAnnounced();
    void hungEndHoldsUpNoOtherSession();
    void fixedDisplayGetsAFreshClientOnceKilled();
    void powerActions_data();
    void powerActions();
    void logindBusAnswersEveryCall_data();
    void logindBusAnswersEveryCall();
    void logindBusWaitsForNoCall();
    void displayProbe_data();
    void displayProbe();
    void unitGroups_data();
    void unitGroups();
    void cgroupKillerUsesCgroupKill();
    void cgroupKillerWithoutCgroupKill();
    void cgroupKillerKillsUnregisteredProcesses();
    void unregisteredProcessesAreLookedFor();
    void journalNeverWaits();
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
    QTest::newRow("link down") << QByteArray("LINK down") << QByteArray("LINK down");
    QTest::newRow("link up") << QByteArray("LINK up 10.0.0.1") << QByteArray("LINK up 10.0.0.1");
    QTest::newRow("link up, no host") << QByteArray("LINK up ") << QByteArray();
    QTest::newRow("link up, blank in the host") << QByteArray("LINK up a b") << QByteArray();
    QTest::newRow("link up, control byte") << QByteArray("LINK up a\x1b") << QByteArray();
    QTest::newRow("link up, longest host") << "LINK up " + QByteArray(255, 'h') << "LINK up " + QByteArray(255, 'h');
    QTest::newRow("link up, host too long") << "LINK up " + QByteArray(256, 'h') << QByteArray();

    // A HOOK or OPEN carries the rest of the packet, blanks and all, as its
    // one argument: not empty, no NUL byte, at most MaxArgumentSize bytes.
    const QByteArray longest(GuardProtocol::MaxArgumentSize, 'x');
    for (const char *word : {"HOOK", "OPEN"}) {
        const QByteArray w(word);
        auto row = [&](const char *name) -> QTestData & { return QTest::addRow("%s %s", word, name); };
        row("accepted") << w + " sleep 4; touch '/tmp/a b'" << w + " sleep 4; touch '/tmp/a b'";
        row("leading blank kept") << w + "  x " << w + "  x ";
        row("empty") << w + ' ' << QByteArray();
        row("no blank") << w << QByteArray();
        row("lower case") << w.toLower() + " x" << QByteArray();
        row("NUL inside") << w + QByteArray(" a\0b", 4) << QByteArray();
        row("exactly the longest") << w + ' ' + longest << w + ' ' + longest;
        row("one byte too long") << w + ' ' + longest + 'x' << QByteArray();
    }
}

void TestGuard::messages()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, understood);
    const auto message = GuardProtocol::parseMessage(std::string_view(text.constData(), size_t(text.size())));
    QCOMPARE(message.has_value(), !understood.isEmpty());
    if (!message)
        return;
    QByteArray back;
    switch (message->kind) {
    case Message::Kind::Report:
        back = GuardProtocol::reportText(message->report);
        break;
    case Message::Kind::Request:
        back = GuardProtocol::requestText(message->request);
        break;
    case Message::Kind::Hook:
    case Message::Kind::OpenLink: {
        const auto prefix = message->kind == Message::Kind::Hook ? GuardProtocol::HookPrefix
                                                                 : GuardProtocol::OpenPrefix;
        const auto packet = GuardProtocol::argumentText(prefix, message->argument);
        QVERIFY(packet);
        back = QByteArray(packet->data(), qsizetype(packet->size()));
        break;
    }
    case Message::Kind::Link:
        back = QByteArray::fromStdString(*GuardProtocol::linkText(message->linked, message->argument));
        break;
    }
    QCOMPARE(back, understood);
}

// A rules case is a list of steps, each "TIME EVENT" with the action the
// rules must answer: "start", "report LG" (L and G are 0 or 1), "exit N"
// (N = -1 for a signal), "check", "ending" (the guard is ending the session),
// "ended" (the session was ended).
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
    QTest::newRow("while the session is ended, restarts never end it")
        << QStringList{"0 ending", "0 start", "100 exit -1", "100 start", "200 exit -1", "200 start", "300 exit 1",
                       "300 start", "400 exit -1"}
        << QList<Action>{None, None, Restart, None, Restart, None, Restart, None, Restart};
    QTest::newRow("while the session is ended, status 0 restarts")
        << QStringList{"0 ending", "0 start", "100 exit 0"} << QList<Action>{None, None, Restart};
    QTest::newRow("while the session is ended, a hang restarts")
        << QStringList{"0 ending", "0 start", "100 report 11", "2101 check"} << QList<Action>{None, None, None, Restart};
    QTest::newRow("while the session is ended, the missing grab is not acted on")
        << QStringList{"0 ending", "0 start", "500 report 10", "10000 report 10", "11000 report 10", "11000 check"}
        << QList<Action>{None, None, None, None, None, None};
    QTest::newRow("once ended, the count starts afresh")
        << QStringList{"0 ending", "0 start", "100 exit -1", "100 ended", "100 start", "200 exit -1", "200 start",
                       "300 exit -1", "300 start", "400 exit -1"}
        << QList<Action>{None, None, Restart, None, None, Restart, None, Restart, None, End};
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
        } else if (event == "ending") {
            rules.sessionEnding();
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
    const std::vector<std::string> built = clientEnvironment({"customer", "/home/customer", "/bin/bash"},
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
    for (const std::string &entry : clientEnvironment({"c", "/home/c", ""}, wayland, "", guardEnvironment))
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
    // Killed without waiting: the guard's own reaping finds it ended by
    // SIGKILL, and the client is no longer its.
    const pid_t pid = client.pid();
    client.kill();
    QVERIFY(!client.isRunning());
    int status = 0;
    bool reaped = false;
    QTRY_VERIFY(reaped || (reaped = ::waitpid(pid, &status, WNOHANG) == pid));
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

void TestGuard::goneSessionsLoseTheirClient_data()
{
    QTest::addColumn<bool>("closing"); // still listed, but closing

    QTest::newRow("no longer listed") << false;
    QTest::newRow("closing") << true;
}

void TestGuard::goneSessionsLoseTheirClient()
{
    QFETCH(bool, closing);
    GuardRig rig;
    rig.sessions.add("1");
    rig.sessions.add("2");
    rig.start();
    const auto first = rig.clients.running("1");
    QVERIFY(first && rig.clients.running("2"));

    if (closing)
        rig.sessions.listed["1"].closing = true;
    else
        rig.sessions.listed.erase("1");
    rig.at(rig.options.intervals.refresh);
    QVERIFY(first->killed);
    QVERIFY(!rig.clients.running("1"));
    QVERIFY(rig.clients.running("2"));
    // Its killed client, reaped later, is nobody's: no start follows.
    rig.at(5000);
    QCOMPARE(rig.clients.starts("1"), 1);
    QCOMPARE(rig.clients.starts("2"), 1);
    QVERIFY(rig.sessions.ends.empty());
}

// A guard started after another (a restart of the service) finds that one's
// clients on screen and kills them only once its own have locked every
// display that has a client, or at the latest after the grace period.
void TestGuard::earlierGuardsClientsGoOnceLocked_data()
{
    QTest::addColumn<bool>("secondLocks"); // the second session's new client reports locked
    QTest::addColumn<qint64>("killedAt");

    QTest::newRow("every display locked") << true << qint64(400);
    QTest::newRow("one display never locked") << false << qint64(5000);
}

void TestGuard::earlierGuardsClientsGoOnceLocked()
{
    QFETCH(bool, secondLocks);
    QFETCH(qint64, killedAt);
    GuardRig rig;
    rig.clients.earlier = {501, 502};
    if (!secondLocks)
        rig.clients.unlocked.insert("2");
    rig.sessions.add("1");
    rig.sessions.add("2");
    rig.sessions.add("3");
    rig.sessions.notReady.insert("3"); // its display comes up at 300 ms
    rig.start();
    QVERIFY(rig.clients.running("1") && rig.clients.running("2"));
    // The fake clients report at once, in the guard's first round.
    qint64 killed = rig.clients.earlierKilled.empty() ? -1 : 0;
    for (qint64 t = 100; t <= 6000 && killed < 0; t += 100) {
        if (t == 300 && secondLocks)
            rig.sessions.notReady.erase("3");
        rig.at(t);
        if (!rig.clients.earlierKilled.empty())
            killed = t;
    }
    QCOMPARE(killed, killedAt);
    QCOMPARE(rig.clients.earlierKilled, (std::vector<pid_t>{501, 502}));
    rig.at(7000);
    QCOMPARE(rig.clients.earlierKilled.size(), size_t(2));
    // The new clients stay, locked or not.
    QVERIFY(rig.clients.running("1") && rig.clients.running("2"));
    QCOMPARE(bool(rig.clients.running("3")), secondLocks);
}

// The rules as the guard carries them out, for one session: its client ends
// at the times given with the status given (-1: killed), and the guard's
// next round sees it.
void TestGuard::allowances_data()
{
    QTest::addColumn<bool>("wayland");
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("starts");  // clients started in all
    QTest::addColumn<bool>("ended");  // the session was asked to end
    QTest::addColumn<bool>("running"); // a client runs at the end

    QTest::newRow("three restarts within 60 s end the session")
        << false << QList<qint64>{1000, 2000, 3000} << QList<int>{-1, 1, -1} << 4 << true << true;
    QTest::newRow("restarts spread over more than 60 s")
        << false << QList<qint64>{1000, 40000, 80000} << QList<int>{-1, -1, -1} << 4 << false << true;
    QTest::newRow("a Wayland session is never ended")
        << true << QList<qint64>{1000, 2000, 3000, 4000, 5000} << QList<int>{-1, -1, -1, -1, -1} << 6 << false
        << true;
    QTest::newRow("status 0 stays ended") << false << QList<qint64>{1000} << QList<int>{0} << 1 << false << false;
    QTest::newRow("status 0 after a restart stays ended")
        << false << QList<qint64>{1000, 2000} << QList<int>{-1, 0} << 2 << false << false;
}

void TestGuard::allowances()
{
    QFETCH(bool, wayland);
    QFETCH(QList<qint64>, times);
    QFETCH(QList<int>, codes);
    QFETCH(int, starts);
    QFETCH(bool, ended);
    QFETCH(bool, running);
    GuardRig rig;
    rig.sessions.add("1", 1000, wayland);
    rig.start();
    QSignalSpy ending(rig.guard.get(), &Guard::endingSession);
    for (int i = 0; i < times.size(); ++i)
        rig.clientEnds("1", codes[i], times[i]);
    // Long enough for any start that the interval held back.
    rig.at(times.last() + 5000);
    QCOMPARE(rig.clients.starts("1"), starts);
    QCOMPARE(!rig.sessions.ends.empty(), ended);
    QCOMPARE(ending.size(), ended ? 1 : 0);
    QCOMPARE(rig.clients.running("1") != nullptr, running);
}

// A session the guard ends keeps a locked client until it is no longer
// listed; a failed end is asked again every 2 s, and 10 s after the first
// attempt its processes and its user's service manager are killed.
void TestGuard::failedEndKeepsALockedClientAndEscalates_data()
{
    QTest::addColumn<int>("answer"); // FakeSessions::Answer
    QTest::addColumn<int>("asked");  // times the end was asked for before the escalation
    QTest::addColumn<int>("userEnds");

    QTest::newRow("refused") << int(FakeSessions::Answer::Refuse) << 5 << 0;
    QTest::newRow("never answered") << int(FakeSessions::Answer::Keep) << 1 << 0;
    QTest::newRow("accepted, and the session stays") << int(FakeSessions::Answer::Accept) << 1 << 1;
}

void TestGuard::failedEndKeepsALockedClientAndEscalates()
{
    QFETCH(int, answer);
    QFETCH(int, asked);
    QFETCH(int, userEnds);
    GuardRig rig;
    rig.sessions.add("1");
    rig.sessions.endAnswer = FakeSessions::Answer(answer);
    rig.start();
    QSignalSpy ending(rig.guard.get(), &Guard::endingSession);
    for (qint64 time : {1000, 2000, 3000})
        rig.clientEnds("1", -1, time);
    QCOMPARE(ending.size(), 1);
    QCOMPARE(rig.sessions.ends.size(), size_t(1));
    // A fresh client at once, for as long as the session is there.
    QVERIFY(rig.clients.running("1"));

    // Its restarts do not count: killed again and again, it comes back,
    // and the session is not ended a second time for it.
    for (qint64 time = 4000; time <= 12000; time += 1000)
        rig.clientEnds("1", -1, time);
    QVERIFY(rig.clients.running("1"));
    QCOMPARE(rig.clients.starts("1"), 1 + 3 + 9);
    QCOMPARE(ending.size(), 1);
    rig.at(12999);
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
    QVERIFY(rig.clients.running("1"));
    // Then less and less often.
    rig.at(18999);
    QCOMPARE(rig.killer.sessions.size(), size_t(2));
    rig.at(19000);
    QCOMPARE(rig.killer.sessions.size(), size_t(3));

    // Gone at last: its client goes, and nothing more is done for it.
    const auto last = rig.clients.running("1");
    rig.sessions.listed.erase("1");
    rig.at(20000);
    QVERIFY(last->killed);
    QVERIFY(!rig.clients.running("1"));
    const size_t kills = rig.killer.sessions.size();
    const int starts = rig.clients.starts("1");
    rig.at(60000);
    QCOMPARE(rig.killer.sessions.size(), kills);
    QCOMPARE(rig.clients.starts("1"), starts);
}

void TestGuard::userEndedOnlyWithoutOtherSessions_data()
{
    QTest::addColumn<int>("otherUid"); // of a second session, or -1 for none
    QTest::addColumn<bool>("userEnded");

    QTest::newRow("alone") << -1 << true;
    QTest::newRow("the user has another session") << 1000 << false;
    QTest::newRow("another user has a session") << 1001 << true;
}

void TestGuard::userEndedOnlyWithoutOtherSessions()
{
    QFETCH(int, otherUid);
    QFETCH(bool, userEnded);
    GuardRig rig;
    rig.sessions.add("1", 1000);
    if (otherUid >= 0)
        rig.sessions.add("2", uid_t(otherUid));
    rig.start();
    for (qint64 time : {1000, 2000, 3000})
        rig.clientEnds("1", -1, time);
    QCOMPARE(rig.sessions.ends, std::vector<std::string>{"1"});
    QCOMPARE(rig.sessions.userEnds, userEnded ? std::vector<uid_t>{1000} : std::vector<uid_t>{});

    // Still there 10 s on: its processes are killed, its user's service
    // manager only when no other session of theirs is open.
    rig.at(13000);
    QCOMPARE(rig.killer.sessions.size(), size_t(1));
    QCOMPARE(rig.killer.managers, userEnded ? std::vector<uid_t>{1000} : std::vector<uid_t>{});
    if (otherUid >= 0) {
        QVERIFY(rig.clients.running("2"));
        QCOMPARE(rig.clients.starts("2"), 1);
    }
}

// The account whose desktop is renewed: its session is ended (the client
// kept, locked) once the server's logout has locked it, and never while the
// customer has it. Steps: "TIME unlock|lock|crash|-", at which the running
// client reports unlocked or locked from then on, or dies.
void TestGuard::logoutEndsTheSessionForAFreshDesktop_data()
{
    QTest::addColumn<int>("uid");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<qint64>("endedAt"); // -1: never

    QTest::newRow("logout: ended after the grace")
        << 1000 << QStringList{"1000 unlock", "2000 lock", "2900 -", "3000 -", "4000 -"} << qint64(3000);
    QTest::newRow("unlocked again within the grace")
        << 1000 << QStringList{"1000 unlock", "2000 lock", "2500 unlock", "9000 -", "40000 -"} << qint64(-1);
    QTest::newRow("never unlocked") << 1000 << QStringList{"1000 -", "40000 -"} << qint64(-1);
    QTest::newRow("another account's session")
        << 1001 << QStringList{"1000 unlock", "2000 lock", "9000 -", "40000 -"} << qint64(-1);
    QTest::newRow("client restarted after use, not unlocked again")
        << 1000 << QStringList{"1000 unlock", "2000 crash", "31900 -", "32000 -"} << qint64(32000);
    QTest::newRow("client restarted after use, unlocked by the server")
        << 1000 << QStringList{"1000 unlock", "2000 crash", "5000 unlock", "40000 -"} << qint64(-1);
}

void TestGuard::logoutEndsTheSessionForAFreshDesktop()
{
    QFETCH(int, uid);
    QFETCH(QStringList, steps);
    QFETCH(qint64, endedAt);
    GuardRig rig;
    rig.options.freshDesktopUser = 1000;
    rig.sessions.endAnswer = FakeSessions::Answer::Keep;
    rig.sessions.add("1", uid_t(uid));
    rig.start();
    std::shared_ptr<FakeClients::Record> client;
    for (const QString &step : steps) {
        const qint64 time = step.section(' ', 0, 0).toLongLong();
        const QString what = step.section(' ', 1);
        if (what == "crash") {
            rig.clientEnds("1", -1, time);
        } else {
            if (what != "-")
                rig.clients.running("1")->locked = what == "lock";
            client = rig.clients.running("1");
            rig.at(time);
        }
        const bool ended = endedAt >= 0 && time >= endedAt;
        QCOMPARE(rig.sessions.ends, ended ? std::vector<std::string>{"1"} : std::vector<std::string>{});
        if (ended) {
            // The locked client stays while the session goes.
            QCOMPARE(rig.clients.running("1"), client);
        }
    }
}

// With the daemon deciding: the customer's sessions get the session window
// while it says unlocked, and end once it has locked, never opened them, or
// stayed away; another account's session is left alone.
void TestGuard::withTheDaemon_data()
{
    QTest::addColumn<QStringList>("steps"); // "ms what": unlocked, locked, released, away, exit, -
    QTest::addColumn<qint64>("endedAt");    // -1: never
    QTest::addColumn<int>("windows");       // session windows started

    QTest::newRow("logout") << QStringList{"0 unlocked", "100 -", "5000 locked", "5900 -", "6000 -"} << qint64(6000) << 1;
    QTest::newRow("window closed comes back within 1 s")
        << QStringList{"0 unlocked", "100 exit", "600 -", "1000 -", "1100 -"} << qint64(-1) << 2;
    QTest::newRow("never unlocked") << QStringList{"0 locked", "1000 -", "1900 -", "2000 -"} << qint64(2000) << 0;
    QTest::newRow("unlocked just after it appeared") << QStringList{"0 locked", "1000 unlocked", "9000 -"} << qint64(-1) << 1;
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
    rig.options.withDaemon = true;
    rig.options.customerUid = 1000;
    rig.sessions.endAnswer = FakeSessions::Answer::Keep;
    rig.sessions.add("c", 1000);
    rig.sessions.add("o", 1001); // the owner's, say
    rig.start();
    for (const QString &step : steps) {
        const qint64 time = step.section(' ', 0, 0).toLongLong();
        const QString what = step.section(' ', 1);
        rig.now = time;
        if (what == "unlocked")
            rig.guard->setDaemonState(DaemonLine::State::Unlocked);
        else if (what == "locked")
            rig.guard->setDaemonState(DaemonLine::State::Locked);
        else if (what == "released")
            rig.guard->setDaemonState(DaemonLine::State::Released);
        else if (what == "away")
            rig.guard->setDaemonState(DaemonLine::State::Unknown);
        else if (what == "exit")
            rig.clients.end("c", 0);
        rig.at(time);
        const bool ended = endedAt >= 0 && time >= endedAt;
        QCOMPARE(rig.sessions.ends, ended ? std::vector<std::string>{"c"} : std::vector<std::string>{});
    }
    QCOMPARE(rig.clients.starts("c"), windows);
    QCOMPARE(rig.clients.starts("o"), 0);
    if (endedAt >= 0) {
        // Everything the customer runs goes with the session.
        rig.sessions.kept.front()(true, {});
        QCOMPARE(rig.sessions.userEnds, std::vector<uid_t>{1000});
    }
    if (steps.contains("100 released"))
        QVERIFY(!rig.clients.running("c"));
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
    rig.options.withDaemon = true;
    rig.options.customerUid = customer;
    rig.start();
    rig.guard.reset(); // again, with the recording starter
    Guard::Parts parts{&rig.clients, &rig.killer, &rig.logind, {}};
    parts.commands = starter;
    rig.guard = std::make_unique<Guard>(rig.sessions, rig.options, parts);
    rig.guard->start();
    auto hook = [](const char *line) {
        Message message;
        message.kind = Message::Kind::Hook;
        message.argument = line;
        return message;
    };

    rig.guard->setDaemonState(DaemonLine::State::Locked);
    rig.guard->runForCustomer(hook("pay"));
    QCOMPARE(ran, QStringList{"pay outside"});

    // Unlocked: the greeter is starting the session; ONLOGIN waits for it.
    rig.guard->setDaemonState(DaemonLine::State::Unlocked);
    rig.guard->runForCustomer(hook("login"));
    QCOMPARE(ran.size(), 1);
    rig.sessions.add("c", customer);
    rig.at(1000); // listed again
    QCOMPARE(ran, (QStringList{"pay outside", "login in the session"}));
}

// LightDM's part of CUSTOMER: written whole, left alone while right, never
// through a link planted in its place, removed when the setting goes.
void TestGuard::lightdmDropInFollowsTheSetting()
{
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("conf.d/60-orbin-customer.conf")).toStdString();
    const auto text = [&path] {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };
    std::string error;
    QVERIFY2(LightdmLogin::write(path, "customer", "xfce", error), error.c_str());
    QCOMPARE(text(), QByteArray::fromStdString(LightdmLogin::text("customer", "xfce")));
    QVERIFY(text().contains("\n[Seat:*]\nautologin-user=customer\nautologin-user-timeout=86400\n"
                            "autologin-session=xfce\n"));
    QCOMPARE(QFileInfo(QString::fromStdString(path)).permissions() & QFile::WriteOther, QFile::Permissions());

    struct stat before, after;
    QVERIFY(::stat(path.c_str(), &before) == 0);
    QVERIFY(LightdmLogin::write(path, "customer", "xfce", error));
    QVERIFY(::stat(path.c_str(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino); // right already: not written again

    const std::string target = folder.filePath(QStringLiteral("elsewhere")).toStdString();
    QVERIFY(QFile(QString::fromStdString(target)).open(QIODevice::WriteOnly));
    QVERIFY(::unlink(path.c_str()) == 0 && ::symlink(target.c_str(), path.c_str()) == 0);
    QVERIFY(LightdmLogin::write(path, "customer", {}, error));
    QVERIFY(!QFileInfo(QString::fromStdString(path)).isSymLink());
    QVERIFY(!text().contains("autologin-session"));
    QCOMPARE(QFileInfo(QString::fromStdString(target)).size(), 0);

    QVERIFY(LightdmLogin::remove(path, error));
    QCOMPARE(text(), QByteArray("(none)"));
    QVERIFY(LightdmLogin::remove(path, error)); // none: nothing to do
}

// The customer account comes in only through the lock screen's automatic
// login; everyone else, root included, passes untouched.
void TestGuard::customerOnlyThroughTheLockScreen_data()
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

void TestGuard::customerOnlyThroughTheLockScreen()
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
void TestGuard::sessionStartsClean_data()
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
    QTest::newRow("the template refused") << 0 << "renew" << true << int(O::Refused) << all.section(' ', 0, 4);
    QTest::newRow("a process back at the end") << 0 << "check" << true << int(O::Refused) << all;
}

void TestGuard::sessionStartsClean()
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
    SessionRenewal::Parts parts;
    parts.openSessions = [&](uid_t uid) {
        return uid == 1000 && (openFor < 0 || now < openFor) ? std::vector<std::string>{"c1"} : std::vector<std::string>{};
    };
    parts.removeJobs = [&](const DesktopRenewal::Account &, std::string &, std::string &error) {
        return step("jobs", error);
    };
    parts.endProcesses = [&](uid_t, int64_t, std::string &error) { return step("end", error); };
    parts.removeLeftovers = [&](const DesktopRenewal::Account &, std::string &, std::string &error) {
        return step("leftovers", error);
    };
    parts.unmountHome = [&](const DesktopRenewal::Account &, std::string &, std::string &error) {
        return step("unmount", error);
    };
    if (renew)
        parts.renewHome = [&](const DesktopRenewal::Account &, std::string &error) { return step("renew", error); };
    parts.hasProcesses = [&](uid_t) {
        std::string ignored;
        return !step("check", ignored);
    };
    parts.clock = [&] { return now; };
    parts.pause = [&](int64_t milliseconds) { now += milliseconds; };
    parts.say = [&](const std::string &line) { said.push_back(line); };
    const DesktopRenewal::Account account{"customer", 1000, 1000, "/home/customer"};
    QCOMPARE(int(SessionRenewal::prepareSession(account, parts)), outcome);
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

// What orbin-guard --status prints: each session with its user, its client,
// locked or not and linked to which server, and the restarts of the last
// hour; written at most once a second.
void TestGuard::statusTellsSessionsClientsAndEvents()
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
    QVERIFY2(status().contains(QStringLiteral("session 1 (display :0): user ")), qPrintable(status()));
    QVERIFY2(status().contains(QStringLiteral("client 1000, locked, not linked to the server\n")), qPrintable(status()));
    QVERIFY(status().contains(QStringLiteral("restarts and ends in the last hour: none\n")));

    Message link;
    link.kind = Message::Kind::Link;
    link.linked = true;
    link.argument = "10.0.0.1";
    rig.clients.running("1")->queued.push_back(link);
    rig.clients.running("1")->locked = false;
    rig.at(500); // too soon to write again
    QVERIFY(!status().contains(QStringLiteral("10.0.0.1")));
    rig.at(1000);
    QVERIFY2(status().contains(QStringLiteral("client 1000, unlocked, linked to 10.0.0.1\n")), qPrintable(status()));

    rig.clientEnds("1", -1, 2000);
    rig.at(3000);
    QVERIFY2(status().contains(QStringLiteral("client 1001, ")), qPrintable(status()));
    QVERIFY(status().contains(QStringLiteral("restarts and ends in the last hour: 1\n")));
    QVERIFY2(status().contains(QStringLiteral(" session 1 (display :0): the client was killed by a signal; client restarted\n")),
             qPrintable(status()));
}

void TestGuard::newSessionStartsAsSoonAsReady()
{
    GuardRig rig;
    rig.sessions.add("1");
    rig.sessions.notReady = {"1", "2"};
    rig.start();
    QCOMPARE(rig.clients.starts("1"), 0);
    // Looked at on every round, and the rounds are short while it waits.
    QCOMPARE(rig.guard->tickInterval(), rig.options.intervals.readyPoll);
    const int looks = rig.sessions.looks["1"];
    rig.at(50);
    rig.at(100);
    QCOMPARE(rig.sessions.looks["1"], looks + 2);
    QCOMPARE(rig.clients.starts("1"), 0);

    rig.sessions.notReady.erase("1");
    rig.at(150);
    QCOMPARE(rig.clients.starts("1"), 1);
    QCOMPARE(rig.guard->tickInterval(), rig.options.intervals.tick);
    // Once started, it is not looked at again.
    rig.at(200);
    rig.clientEnds("1", -1, 1200);
    QCOMPARE(rig.clients.starts("1"), 2);
    QCOMPARE(rig.sessions.looks["1"], looks + 3);

    // A session that never gets ready gets a client all the same, late.
    rig.sessions.add("2");
    rig.at(3000); // listed again
    QCOMPARE(rig.sessions.looks["2"], 1);
    rig.at(3000 + rig.options.intervals.readyDeadline - 1);
    QCOMPARE(rig.clients.starts("2"), 0);
    rig.at(3000 + rig.options.intervals.readyDeadline);
    QCOMPARE(rig.clients.starts("2"), 1);
}

void TestGuard::newSessionIsSeenWhenAnnounced()
{
    // The clock stands still: the sessions are never due to be listed
    // again, only the announcement brings the new one in.
    GuardRig rig;
    rig.sessions.add("1");
    rig.start();
    rig.sessions.add("2");
    rig.sessions.announce();
    QTRY_COMPARE(rig.clients.starts("2"), 1);
    QCOMPARE(rig.clients.starts("1"), 1);
}

void TestGuard::hungEndHoldsUpNoOtherSession()
{
    GuardRig rig;
    rig.sessions.add("1", 1000);
    rig.sessions.add("2", 1001);
    rig.sessions.endAnswer = FakeSessions::Answer::Keep;
    rig.start();
    for (qint64 time : {1000, 2000, 3000})
        rig.clientEnds("1", -1, time);
    QCOMPARE(rig.sessions.kept.size(), size_t(1));

    // While logind does not answer for the first, the second's client is
    // started again in the very round that sees it end.
    rig.clientEnds("2", -1, 3100);
    QCOMPARE(rig.clients.starts("2"), 2);
    QVERIFY(rig.clients.running("2"));
    QVERIFY(rig.clients.running("1"));

    // The late answer is a refusal: asked again on the next round.
    rig.sessions.endAnswer = FakeSessions::Answer::Accept;
    rig.sessions.kept[0](false, "no answer within 3000 ms");
    rig.at(6000);
    QCOMPARE(rig.sessions.ends, (std::vector<std::string>{"1", "1"}));
    QCOMPARE(rig.sessions.userEnds, std::vector<uid_t>{1000});
}

void TestGuard::fixedDisplayGetsAFreshClientOnceKilled()
{
    GuardRig rig;
    rig.sessions.fixed = true;
    rig.sessions.add(":5", 1000);
    rig.sessions.endAnswer = FakeSessions::Answer::Keep;
    rig.start();
    QSignalSpy finished(rig.guard.get(), &Guard::finished);
    for (qint64 time : {1000, 2000, 3000})
        rig.clientEnds(":5", -1, time);
    QCOMPARE(rig.sessions.ends, std::vector<std::string>{":5"});
    // No client while the user's processes are killed: the killer would
    // take it along.
    QVERIFY(!rig.clients.running(":5"));
    rig.at(3100);
    QVERIFY(!rig.clients.running(":5"));
    rig.sessions.kept[0](true, {});
    QVERIFY(rig.clients.running(":5"));
    QCOMPARE(rig.clients.starts(":5"), 4);
    // A fresh count: the next failure is a restart, not another end.
    rig.clientEnds(":5", -1, 5000);
    QCOMPARE(rig.sessions.ends.size(), size_t(1));
    QVERIFY(rig.clients.running(":5"));
    QVERIFY(rig.sessions.userEnds.empty());

    rig.clientEnds(":5", 0, 7000);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), 0);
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
    Message reboot;
    reboot.kind = Message::Kind::Request;
    reboot.request = GuardProtocol::Request::Reboot;
    rig.clients.running("1")->queued = {reboot, reboot};
    rig.at(100);
    // Asked once: the second request comes while the first is not answered
    // or was carried out.
    QCOMPARE(rig.logind.asked.size(), size_t(on ? (answer >= 0 ? 2 : 1) : 0));
    if (answer < 0) {
        QVERIFY(rig.kernel.empty()); // the round was not held up
        rig.logind.kept[0]({false, {}, "no answer within 3000 ms"});
    }
    QCOMPARE(!rig.kernel.empty(), kernel);
    if (kernel)
        QVERIFY(rig.kernel[0] == Logind::PowerAction::Reboot);
    // Whatever logind did, the session's client runs on.
    QVERIFY(rig.clients.running("1"));
}

void TestGuard::logindBusAnswersEveryCall_data()
{
    QTest::addColumn<int>("mode"); // TestLogind::Mode
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("connections"); // after a second call, answered

    QTest::newRow("accepted") << int(TestLogind::Mode::Accept) << true << QString() << 1;
    QTest::newRow("refused") << int(TestLogind::Mode::Refuse) << false << "refused by the test" << 1;
    QTest::newRow("logind stopped") << int(TestLogind::Mode::Hang) << false << "no answer within 300 ms" << 1;
    QTest::newRow("bus stopped") << int(TestLogind::Mode::Mute) << false << "no answer within 300 ms" << 2;
    QTest::newRow("bus gone") << int(TestLogind::Mode::Close) << false << "connection" << 2;
    QTest::newRow("no bus") << int(TestLogind::Mode::Absent) << false << "cannot be reached" << 1;
}

void TestGuard::logindBusAnswersEveryCall()
{
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    QFETCH(QString, error);
    QFETCH(int, connections);
    TestLogind logind{TestLogind::Mode(mode)};
    LogindBus bus(std::chrono::milliseconds(300), [&](sd_bus **connection) { return logind.connect(connection); });

    std::optional<LogindCalls::Answer> answer;
    bus.terminateSession("7", [&](const LogindCalls::Answer &given) { answer = given; });
    QVERIFY(!answer); // answers come from the event loop, never from within the call
    QTRY_VERIFY_WITH_TIMEOUT(answer, 10000);
    QCOMPARE(answer->accepted, accepted);
    QVERIFY2(QString::fromStdString(answer->error).contains(error, Qt::CaseInsensitive), answer->error.c_str());

    // The next call gets through, on the connection or a new one.
    logind.mode = TestLogind::Mode::Accept;
    answer.reset();
    bus.terminateSession("7", [&](const LogindCalls::Answer &given) { answer = given; });
    QTRY_VERIFY_WITH_TIMEOUT(answer, 10000);
    QVERIFY2(answer->accepted, answer->error.c_str());
    QCOMPARE(bus.connections(), connections);
}

void TestGuard::logindBusWaitsForNoCall()
{
    // logind keeps the session's end unanswered; the user's end, asked
    // after it on the same connection, is answered first.
    TestLogind logind{TestLogind::Mode::Hang};
    LogindBus bus(std::chrono::milliseconds(500), [&](sd_bus **connection) { return logind.connect(connection); });
    QStringList answers;
    bus.terminateSession("7", [&](const LogindCalls::Answer &answer) {
        answers << QStringLiteral("session %1").arg(answer.accepted ? "ended" : "not ended");
    });
    bus.terminateUser(1000, [&](const LogindCalls::Answer &answer) {
        answers << QStringLiteral("user %1").arg(answer.accepted ? "ended" : "not ended");
    });
    bus.powerAction(Logind::PowerAction::Reboot, [&](const LogindCalls::Answer &answer) {
        answers << QStringLiteral("reboot %1").arg(answer.accepted ? "accepted" : "refused");
    });
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, 10000);
    QCOMPARE(answers, (QStringList{"user ended", "reboot accepted", "session not ended"}));
    QCOMPARE(logind.calls.load(), 3);
}

void TestGuard::displayProbe_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("accepts");

    QTest::newRow("listening") << ":5" << true;
    QTest::newRow("listening, a screen named") << ":5.0" << true;
    QTest::newRow("listening, unix") << "unix:5" << true;
    QTest::newRow("bound, not listening") << ":6" << false;
    QTest::newRow("no socket") << ":7" << false;
    QTest::newRow("another host") << "otherhost:5" << false;
    QTest::newRow("no number") << ":" << false;
    QTest::newRow("not a number") << ":x" << false;
    QTest::newRow("trailing text") << ":5x" << false;
    QTest::newRow("empty") << "" << false;
}

void TestGuard::displayProbe()
{
    QFETCH(QString, display);
    QFETCH(bool, accepts);
    QTemporaryDir folder;
    auto socketAt = [&](const QString &name, bool listening) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            qWarning("bind: %s", std::strerror(errno));
        if (listening && ::listen(fd, 4) != 0)
            qWarning("listen: %s", std::strerror(errno));
        return fd;
    };
    const int listening = socketAt("X5", true);
    const int bound = socketAt("X6", false);
    QCOMPARE(displayAcceptsConnections(display.toStdString(), folder.path().toStdString()), accepts);
    ::close(listening);
    ::close(bound);
}

void TestGuard::unitGroups_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("group");

    QTest::newRow("session") << "/user.slice/user-1000.slice/session-7.scope" << "session-7.scope"
                             << "/user.slice/user-1000.slice/session-7.scope";
    QTest::newRow("another session") << "/user.slice/user-1000.slice/session-8.scope" << "session-7.scope" << "";
    QTest::newRow("a longer id") << "/user.slice/user-1000.slice/session-77.scope" << "session-7.scope" << "";
    QTest::newRow("below the service manager")
        << "/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope" << "user@1000.service"
        << "/user.slice/user-1000.slice/user@1000.service";
    QTest::newRow("a session's name made by the user")
        << "/user.slice/user-1000.slice/user@1000.service/app.slice/session-7.scope" << "session-7.scope" << "";
    QTest::newRow("elsewhere") << "/system.slice/orbin-guard.service" << "session-7.scope" << "";
    QTest::newRow("root") << "/" << "session-7.scope" << "";
    QTest::newRow("not a path") << "" << "session-7.scope" << "";
}

void TestGuard::unitGroups()
{
    QFETCH(QString, path);
    QFETCH(QString, unit);
    QFETCH(QString, group);
    QCOMPARE(QString::fromStdString(unitGroup(path.toStdString(), unit.toStdString())), group);
}

void TestGuard::cgroupKillerUsesCgroupKill()
{
    CgroupTree tree;
    const QByteArray session = "/user.slice/user-1000.slice/session-7.scope";
    const QByteArray manager = "/user.slice/user-1000.slice/user@1000.service";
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

void TestGuard::cgroupKillerWithoutCgroupKill()
{
    // No cgroup.kill (a kernel older than Debian's): nothing is killed one
    // by one, the report says why, and the caller goes on to its next step.
    CgroupTree tree;
    const QByteArray session = "/user.slice/user-1000.slice/session-7.scope";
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
    QCOMPARE(sleeper.state(), QProcess::Running);
    sleeper.kill();
    sleeper.waitForFinished();
}

// The customer's processes outside their own groups (a session logind
// never registered stays in the display manager's) are killed; those in
// the user's slice, other users' and the guard's own are not.
void TestGuard::cgroupKillerKillsUnregisteredProcesses()
{
    CgroupTree tree;
    std::vector<std::unique_ptr<QProcess>> sleepers;
    for (int i = 0; i < 4; ++i) {
        sleepers.push_back(std::make_unique<QProcess>());
        sleepers.back()->start("sleep", {"600"});
        QVERIFY(sleepers.back()->waitForStarted());
    }
    tree.process(sleepers[0]->processId(), "/system.slice/lightdm.service");
    tree.process(sleepers[1]->processId(), "/user.slice/user-1000.slice/session-7.scope");
    tree.process(sleepers[2]->processId(), "/system.slice/lightdm.service", 1001);
    tree.process(sleepers[3]->processId(), "/user.slice/user-1000.slice/user@1000.service/app.slice/x.service");
    CgroupKiller killer(tree.cgroups().toStdString(), tree.proc().toStdString());
    std::string report;
    QVERIFY(killer.killUnregistered(1000, report));
    QVERIFY2(QString::fromStdString(report).contains("lightdm.service"), report.c_str());
    QTRY_COMPARE(sleepers[0]->state(), QProcess::NotRunning);
    for (int kept : {1, 2, 3})
        QCOMPARE(sleepers[size_t(kept)]->state(), QProcess::Running);
    QVERIFY(!killer.killUnregistered(1002, report));
    for (int i : {1, 2, 3}) {
        sleepers[size_t(i)]->kill();
        sleepers[size_t(i)]->waitForFinished();
    }
}

// With the daemon the guard looks for the customer's unregistered processes
// at every listing, until the release.
void TestGuard::unregisteredProcessesAreLookedFor()
{
    GuardRig rig;
    rig.options.withDaemon = true;
    rig.options.customerUid = 1000;
    rig.start();
    rig.guard->setDaemonState(DaemonLine::State::Locked);
    rig.killer.unregistered = 2;
    rig.at(1500);
    QVERIFY(!rig.killer.unregisteredAsked.empty());
    QVERIFY(std::all_of(rig.killer.unregisteredAsked.begin(), rig.killer.unregisteredAsked.end(),
                        [](uid_t uid) { return uid == 1000; }));
    QCOMPARE(rig.killer.unregistered, 0);
    rig.guard->setDaemonState(DaemonLine::State::Released);
    rig.killer.unregisteredAsked.clear();
    rig.at(5000);
    QVERIFY(rig.killer.unregisteredAsked.empty());
}

void TestGuard::journalNeverWaits()
{
    // Standard error is a socket whose reader has stopped reading, as the
    // journal's stream when it does not keep up.
    int pair[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    int size = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int savedError = ::dup(STDERR_FILENO);
    QVERIFY(::dup2(pair[0], STDERR_FILENO) == STDERR_FILENO);
    const std::string filler(1000, 'x');
    while (::send(STDERR_FILENO, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    // More than the guard keeps: some are dropped, none waits.
    for (int i = 0; i < 200; ++i)
        journal("line " + std::to_string(i) + " " + filler);

    QByteArray read;
    auto drain = [&] {
        char buffer[65536];
        ssize_t got;
        while ((got = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            read.append(buffer, got);
    };
    // Once the reader reads again: what was kept, then how many were
    // dropped, then the next line.
    drain();
    journal("after");
    for (int i = 0; i < 1000 && !read.contains("orbin-guard: after\n"); ++i) {
        drain();
        journalFlush();
    }
    QVERIFY(::dup2(savedError, STDERR_FILENO) == STDERR_FILENO);
    ::close(savedError);
    ::close(pair[0]);
    ::close(pair[1]);
    QVERIFY(read.contains("orbin-guard: line 0 x"));
    QVERIFY(read.contains("lines of this journal were dropped"));
    QVERIFY(read.contains("orbin-guard: after\n"));
    // Every line that got out is whole.
    for (const QByteArray &line : read.split('\n')) {
        if (!line.isEmpty() && !line.startsWith(QByteArray(filler.data(), 100)))
            QVERIFY2(line.startsWith("orbin-guard: "), line.left(80).constData());
    }
}

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
