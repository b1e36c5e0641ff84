// The guard's bus connection to logind, against a logind of the test's own.

#include "root-guard/logindbus.h"

#include <QTest>

#include <systemd/sd-bus.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// A logind of the test's own, at the other end of a socket pair, served by a
// thread of its own per connection: it answers every call at once, except
// that it keeps TerminateSession unanswered (hang), refuses it (refuse),
// closes the connection on it (close), never even completes the
// connection's handshake (mute), or cannot be connected to (absent).
class TestLogind
{
public:
    enum class Mode { Accept, Refuse, Hang, Close, Mute, Absent };
    // Read by the serving threads on each call and set by the test thread between calls, hence
    // atomic; connect() reads it once per connection to choose Absent or Mute, while onCall()
    // reads it again on every call.
    std::atomic<Mode> mode;
    // Counts calls to every method, over all connections and their threads together.
    std::atomic<int> calls{0};

    explicit TestLogind(Mode initial) : mode(initial) {}
    // Each serving loop checks m_stop at least every 20 ms, because sd_bus_wait takes
    // microseconds, so the joins end soon after the flag is set, even with calls still held.
    ~TestLogind()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }

    // Stands in for the connection factory that LogindBus is given: on failure it returns a
    // negative errno, and on success it hands over a started client bus.
    int connect(sd_bus **bus)
    {
        if (mode == Mode::Absent)
            return -ENOENT;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
            return -errno;
        // The serving thread takes pair[1] and closes it itself. Mute is captured now, so changing
        // mode later leaves an already muted connection muted.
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

    // One handler for every method in the vtable; only TerminateSession depends on the mode.
    // Returning 1 without a reply leaves the caller waiting. The held message is referenced so it
    // outlives this call until serve() ends.
    static int onCall(sd_bus_message *message, void *data, sd_bus_error *)
    {
        auto *connection = static_cast<Connection *>(data);
        ++connection->logind->calls;
        const Mode mode = connection->logind->mode;
        // In Hang mode, for example, TerminateUser and Reboot are still answered at once;
        // logindBusWaitsForNoCall relies on that.
        if (std::string(sd_bus_message_get_member(message)) != "TerminateSession" || mode == Mode::Accept)
            return sd_bus_reply_method_return(message, "");
        if (mode == Mode::Refuse)
            return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.AccessDenied", "refused by the test");
        // Close only raises a flag: serve()'s loop then stops and closes the bus, so the client
        // sees the connection drop instead of a reply.
        if (mode == Mode::Close)
            connection->close = true;
        else
            connection->held.push_back(sd_bus_message_ref(message));
        return 1;
    }

    void serve(int fd, bool mute)
    {
        // No bus is set up on this end, and the descriptor stays open but unread until the
        // destructor, so the client's handshake never completes and its calls can only time out.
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
        // sd_bus_set_server needs an id. Anonymous mode lets the client authenticate without
        // credentials being checked.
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
        // Processes until nothing is pending (status 0), then waits at most 20 ms, so m_stop and
        // the close flag are seen promptly.
        while (!m_stop && !connection.close) {
            const int status = sd_bus_process(bus, nullptr);
            if (status < 0)
                break;
            if (status == 0)
                sd_bus_wait(bus, 20'000);
        }
        // Held calls are dropped unanswered; closing the bus ends them for the client.
        for (sd_bus_message *message : connection.held)
            sd_bus_message_unref(message);
        sd_bus_close_unref(bus);
    }

    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};
} // namespace

class TestLogindBus : public QObject
{
    Q_OBJECT

private slots:
    void logindBusAnswersEveryCall_data();
    void logindBusAnswersEveryCall();
    void logindBusWaitsForNoCall();
};

void TestLogindBus::logindBusAnswersEveryCall_data()
{
    QTest::addColumn<int>("mode"); // TestLogind::Mode
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("error");
    // Hang keeps one connection, since a timed-out call does not drop it; Mute and Close need a
    // second connection for the second call.
    QTest::addColumn<int>("connections"); // after a second call, answered

    QTest::newRow("accepted") << int(TestLogind::Mode::Accept) << true << QString() << 1;
    QTest::newRow("refused") << int(TestLogind::Mode::Refuse) << false << "refused by the test" << 1;
    QTest::newRow("logind stopped") << int(TestLogind::Mode::Hang) << false << "no answer within 300 ms" << 1;
    QTest::newRow("bus stopped") << int(TestLogind::Mode::Mute) << false << "no answer within 300 ms" << 2;
    QTest::newRow("bus gone") << int(TestLogind::Mode::Close) << false << "connection" << 2;
    QTest::newRow("no bus") << int(TestLogind::Mode::Absent) << false << "cannot be reached" << 1;
}

void TestLogindBus::logindBusAnswersEveryCall()
{
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    QFETCH(QString, error);
    QFETCH(int, connections);
    TestLogind logind{TestLogind::Mode(mode)};
    // The 300 ms timeout is the one named in the Hang and Mute rows' expected errors.
    LogindBus bus(std::chrono::milliseconds(300), [&](sd_bus **connection) { return logind.connect(connection); });

    std::optional<LogindCalls::Answer> answer;
    bus.terminateSession("7", [&](const LogindCalls::Answer &given) { answer = given; });
    QVERIFY(!answer); // answers come from the event loop, never from within the call
    QTRY_VERIFY_WITH_TIMEOUT(answer, 10000);
    QCOMPARE(answer->accepted, accepted);
    QVERIFY2(QString::fromStdString(answer->error).contains(error, Qt::CaseInsensitive), answer->error.c_str());

    // The next call gets through, on the connection or a new one.
    logind.mode = TestLogind::Mode::Accept;
    // Without the reset, QTRY_VERIFY would pass at once on the first answer.
    answer.reset();
    bus.terminateSession("7", [&](const LogindCalls::Answer &given) { answer = given; });
    QTRY_VERIFY_WITH_TIMEOUT(answer, 10000);
    QVERIFY2(answer->accepted, answer->error.c_str());
    QCOMPARE(bus.connections(), connections);
}

void TestLogindBus::logindBusWaitsForNoCall()
{
    // logind keeps the session's end unanswered; the user's end, asked
    // after it on the same connection, is answered first.
    TestLogind logind{TestLogind::Mode::Hang};
    // The held session call can only end by timing out after 500 ms, well after the user and
    // reboot calls have been answered.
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
    // Exactly 3 calls shows that the timed-out session call was not sent again.
    QCOMPARE(logind.calls.load(), 3);
}

// Runs a QCoreApplication event loop, which the QTRY macros spin so that answers can arrive.
QTEST_GUILESS_MAIN(TestLogindBus)
#include "tst_logindbus.moc"
