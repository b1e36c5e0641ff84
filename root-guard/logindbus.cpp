#include "root-guard/logindbus.h"

#include "posix/clock.h"
#include "posix/journal.h"

#include <QSocketNotifier>
#include <QTimer>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <time.h>

namespace {
// Replies are handled in rounds of at most this many; the rest on the next
// turn of the event loop, so that a flood of messages does not starve the
// guard.
constexpr int ProcessRound = 64;

std::string errorText(int negativeErrno)
{
    return std::strerror(-negativeErrno);
}
} // namespace

// sd-bus's callback for every reply, an error or time-out included.
struct LogindBusReplies
{
    static int onReply(sd_bus_message *message, void *data, sd_bus_error *);
};

LogindBus::Call::~Call()
{
    if (slot)
        sd_bus_slot_unref(slot);
}

LogindBus::LogindBus(std::chrono::milliseconds callTimeout, Connector connector, QObject *parent)
    : QObject(parent), m_timeout(callTimeout), m_connector(std::move(connector)), m_busTimer(new QTimer(this)),
      m_deadlineTimer(new QTimer(this))
{
    if (!m_connector)
        m_connector = [](sd_bus **bus) { return sd_bus_open_system(bus); };
    m_busTimer->setSingleShot(true);
    connect(m_busTimer, &QTimer::timeout, this, &LogindBus::process);
    m_deadlineTimer->setSingleShot(true);
    connect(m_deadlineTimer, &QTimer::timeout, this, &LogindBus::expire);
}

LogindBus::~LogindBus()
{
    // Nobody waits for these answers any more.
    m_calls.clear();
    dropConnection(nullptr);
}

void LogindBus::terminateSession(const std::string &sessionId, Done done)
{
    call("TerminateSession", std::move(done), "s", sessionId.c_str());
}

void LogindBus::terminateUser(uid_t uid, Done done)
{
    call("TerminateUser", std::move(done), "u", std::uint32_t(uid));
}

void LogindBus::powerAction(Logind::PowerAction action, Done done)
{
    // The argument is "interactive": never wait for a password prompt.
    call(Logind::powerActionMethod(action), std::move(done), "b", 0);
}

template<typename... Arguments>
void LogindBus::call(const char *method, Done done, const char *types, Arguments... arguments)
{
    std::string error;
    if (!m_bus && !connectBus(error)) {
        deliver(std::move(done), {false, {}, error});
        return;
    }
    auto pending = std::make_unique<Call>();
    pending->bus = this;
    pending->id = m_nextId++;
    pending->done = std::move(done);
    pending->deadline = QDeadlineTimer(m_timeout);
    const int status = sd_bus_call_method_async(m_bus, &pending->slot, Logind::Service, Logind::ManagerPath,
                                                Logind::ManagerInterface, method, &LogindBusReplies::onReply,
                                                pending.get(), types, arguments...);
    if (status < 0) {
        deliver(std::move(pending->done), {false, {}, "the call could not be sent: " + errorText(status)});
        if (sd_bus_is_open(m_bus) <= 0)
            dropConnection("it is closed");
        return;
    }
    m_calls.emplace(pending->id, std::move(pending));
    armDeadline();
    watch();
}

bool LogindBus::connectBus(std::string &error)
{
    sd_bus *bus = nullptr;
    const int status = m_connector(&bus);
    if (status < 0 || !bus) {
        if (bus)
            sd_bus_close_unref(bus);
        error = "the system bus cannot be reached: " + errorText(status < 0 ? status : -ENOTCONN);
        return false;
    }
    m_bus = bus;
    ++m_connections;
    // sd-bus times the calls out itself once the connection is up; the
    // guard's own deadline covers a bus that never comes up.
    if (const int status = sd_bus_set_method_call_timeout(m_bus, std::uint64_t(m_timeout.count()) * 1000);
        status < 0)
        journal("the system bus's call time-out cannot be set: " + errorText(status));
    if (m_connections > 1)
        journal("connected to the system bus again");
    watch();
    if (!m_bus) {
        error = "the system bus connection failed at once";
        return false;
    }
    return true;
}

void LogindBus::dropConnection(const char *why)
{
    if (m_bus && why)
        journal(std::string("the system bus connection is dropped: ") + why + "; a new one is made for the next call");
    delete m_readable;
    m_readable = nullptr;
    delete m_writable;
    m_writable = nullptr;
    m_descriptor = -1;
    m_busTimer->stop();
    // The calls still waiting are answered: the connection they went out on
    // is gone.
    std::map<std::uint64_t, std::unique_ptr<Call>> orphans;
    orphans.swap(m_calls);
    for (auto &[id, orphan] : orphans)
        deliver(std::move(orphan->done), {false, {}, "the system bus connection was lost"});
    orphans.clear(); // their slots go before the bus
    if (m_bus) {
        // Closed without flushing: flushing waits for the peer.
        sd_bus_close_unref(m_bus);
        m_bus = nullptr;
    }
    armDeadline();
}

void LogindBus::process()
{
    bool more = false;
    for (int round = 0; m_bus; ++round) {
        if (round == ProcessRound) {
            more = true;
            break;
        }
        const int status = sd_bus_process(m_bus, nullptr);
        if (status < 0) {
            dropConnection(std::strerror(-status));
            return;
        }
        if (status == 0)
            break;
    }
    if (!m_bus)
        return;
    // Closing (the peer went away): sd-bus has closed the descriptor, which
    // must not stay watched.
    if (sd_bus_is_open(m_bus) <= 0) {
        dropConnection("the bus closed it");
        return;
    }
    watch();
    if (more && m_bus)
        m_busTimer->start(0);
}

void LogindBus::watch()
{
    if (!m_bus)
        return;
    const int descriptor = sd_bus_get_fd(m_bus);
    const int events = sd_bus_get_events(m_bus);
    if (descriptor < 0 || events < 0) {
        dropConnection(std::strerror(-(descriptor < 0 ? descriptor : events)));
        return;
    }
    if (descriptor != m_descriptor) {
        delete m_readable;
        delete m_writable;
        m_descriptor = descriptor;
        m_readable = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        m_writable = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
        connect(m_readable, &QSocketNotifier::activated, this, &LogindBus::process);
        connect(m_writable, &QSocketNotifier::activated, this, &LogindBus::process);
    }
    m_readable->setEnabled(events & POLLIN);
    m_writable->setEnabled(events & POLLOUT);

    std::uint64_t until = 0;
    if (sd_bus_get_timeout(m_bus, &until) < 0 || until == UINT64_MAX) {
        m_busTimer->stop();
        return;
    }
    // sd-bus counts in microseconds of the same clock.
    const std::uint64_t now = std::uint64_t(monotonicMs()) * 1000;
    const std::uint64_t wait = until > now ? (until - now + 999) / 1000 : 0;
    m_busTimer->start(int(std::min<std::uint64_t>(wait, 3'600'000)));
}

void LogindBus::armDeadline()
{
    if (m_calls.empty()) {
        m_deadlineTimer->stop();
        return;
    }
    qint64 first = -1;
    for (const auto &[id, pending] : m_calls) {
        const qint64 left = pending->deadline.remainingTime();
        if (first < 0 || left < first)
            first = left;
    }
    m_deadlineTimer->start(int(std::max<qint64>(first, 0)));
}

void LogindBus::expire()
{
    std::vector<std::uint64_t> late;
    for (const auto &[id, pending] : m_calls) {
        if (pending->deadline.hasExpired())
            late.push_back(id);
    }
    for (std::uint64_t id : late)
        finish(id, {false, {}, noAnswerText()});
    // A connection that never came up is made again for the next call.
    if (!late.empty() && m_bus && sd_bus_is_ready(m_bus) <= 0)
        dropConnection("it never came up");
    armDeadline();
}

std::string LogindBus::noAnswerText() const
{
    return "no answer within " + std::to_string(m_timeout.count()) + " ms";
}

void LogindBus::finish(std::uint64_t id, Answer answer)
{
    const auto found = m_calls.find(id);
    if (found == m_calls.end())
        return;
    Done done = std::move(found->second->done);
    // Dropping the slot cancels a reply still to come; sd-bus keeps the slot
    // alive while its callback runs.
    m_calls.erase(found);
    deliver(std::move(done), std::move(answer));
}

void LogindBus::deliver(Done done, Answer answer)
{
    // Never from within the caller's call or sd-bus's dispatch.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), answer = std::move(answer)] { done(answer); }, Qt::QueuedConnection);
}

int LogindBusReplies::onReply(sd_bus_message *message, void *data, sd_bus_error *)
{
    auto *pending = static_cast<LogindBus::Call *>(data);
    LogindBus::Answer answer;
    if (const sd_bus_error *error = sd_bus_message_get_error(message)) {
        answer.errorName = error->name ? error->name : "";
        answer.error = error->message ? error->message : answer.errorName;
        // sd-bus's own time-out, set to the guard's: said as the guard's
        // deadline says it, whichever of the two comes first. (A connection
        // that ended gives the same name with another text.)
        if (answer.errorName == SD_BUS_ERROR_NO_REPLY && answer.error == "Method call timed out")
            answer.error = pending->bus->noAnswerText();
    } else {
        answer.accepted = true;
    }
    pending->bus->finish(pending->id, std::move(answer));
    return 0;
}
