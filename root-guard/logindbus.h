#pragma once

#include "root-guard/logindcalls.h"

#include <QDeadlineTimer>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

class QSocketNotifier;
class QTimer;
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

// The guard's one connection to the system bus, driven by the Qt event loop:
// every call is sent without waiting and answered within its time-out. The
// connection is made at the first call, and made again at the next call
// after the bus went away or stopped answering.
class LogindBus : public QObject, public LogindCalls
{
public:
    // Makes a started connection (the system bus by default; a test gives a
    // connection to a logind of its own).
    using Connector = std::function<int(sd_bus **bus)>;

    explicit LogindBus(std::chrono::milliseconds callTimeout = std::chrono::seconds(3), Connector connector = {},
                       QObject *parent = nullptr);
    ~LogindBus() override;

    void terminateSession(const std::string &sessionId, Done done) override;
    void terminateUser(uid_t uid, Done done) override;
    void powerAction(Logind::PowerAction action, Done done) override;

    // How many connections were made so far.
    int connections() const { return m_connections; }

private:
    struct Call
    {
        LogindBus *bus = nullptr;
        std::uint64_t id = 0;
        Done done;
        sd_bus_slot *slot = nullptr;
        QDeadlineTimer deadline;
        ~Call();
    };

    template<typename... Arguments>
    void call(const char *method, Done done, const char *types, Arguments... arguments);
    bool connectBus(std::string &error);
    // `why` goes to the journal; none when the guard itself closes it.
    void dropConnection(const char *why);
    void process();
    void watch();
    void armDeadline();
    void expire();
    void finish(std::uint64_t id, Answer answer);
    std::string noAnswerText() const;
    void deliver(Done done, Answer answer);
    friend struct LogindBusReplies;

    std::chrono::milliseconds m_timeout;
    Connector m_connector;
    sd_bus *m_bus = nullptr;
    int m_descriptor = -1;
    QSocketNotifier *m_readable = nullptr;
    QSocketNotifier *m_writable = nullptr;
    QTimer *m_busTimer;
    QTimer *m_deadlineTimer;
    std::map<std::uint64_t, std::unique_ptr<Call>> m_calls;
    std::uint64_t m_nextId = 1;
    int m_connections = 0;
};
