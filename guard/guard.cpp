/*
 * Runs a 100 ms timer tick that reaps exited children, lists the sessions again when logind
 * announced a change or a second has passed, and then, for each supervised session, either starts
 * a missing client or feeds the client's messages to its GuardRules and carries out the action
 * they return. Each session id in m_sessions owns its ClientProcess, rules and start time. Actions
 * rise from a fresh client to ending the whole session, but a Wayland session only ever gets a
 * fresh client. start() must run first, because now() and every stored time are read from m_clock.
 */
#include "guard/guard.h"

#include "guard/clientlaunch.h"
#include "system/logind.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// How often the guard looks at its clients; a stopped one is found within a
// tick of its report timeout.
constexpr int TickMilliseconds = 100;
// Sessions are listed again at least this often, and on every change logind
// announces.
constexpr qint64 RefreshMilliseconds = 1000;
// A client that keeps failing at once is not started more often than this.
constexpr qint64 MinimumStartInterval = 1000;

// Builds the journal prefix: id "3" with display ":0" gives "session 3 (display :0)", and without
// a display just "session 3".
std::string describe(const DesktopSession &session)
{
    return "session " + session.id + (session.display.empty() ? "" : " (display " + session.display + ")");
}
} // namespace

// Puts the program name before each line and flushes stderr, so each line is written out before
// the call returns.
void Journal(const std::string &text)
{
    std::fprintf(stderr, "orbin-guard: %s\n", text.c_str());
    std::fflush(stderr);
}

// The timer is only set up here, and ticking starts in start(). When the source has a change
// descriptor, the notifier acknowledges the change and only flags a refresh, which the next tick
// carries out. Without one (the fixed display source keeps the base's -1), sessions are listed
// again only on the one-second interval.
Guard::Guard(SessionSource &sessions, Options options, QObject *parent)
    : QObject(parent), m_source(sessions), m_options(std::move(options)), m_timer(new QTimer(this))
{
    m_timer->setInterval(TickMilliseconds);
    connect(m_timer, &QTimer::timeout, this, &Guard::tick);
    if (const int fd = m_source.changeDescriptor(); fd >= 0) {
        m_changes = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_changes, &QSocketNotifier::activated, this, [this] {
            m_source.changeSeen();
            m_refreshWanted = true;
        });
    }
}

Guard::~Guard() = default;

// With m_lastRefresh at -1 and m_refreshWanted set, this first tick lists the sessions and starts
// their clients at once, without waiting 100 ms.
void Guard::start()
{
    m_clock.start();
    m_timer->start();
    tick();
}

void Guard::tick()
{
    // Reaping first means a client that has just exited has its outcome applied before the start
    // decisions below.
    reapChildren();
    if (m_refreshWanted || now() - m_lastRefresh >= RefreshMilliseconds)
        refreshSessions();

    for (auto &[id, supervised] : m_sessions) {
        Supervised &s = *supervised;
        // A session marked left gets no client until it drops out of the source and comes back as
        // a new entry.
        if (s.left)
            continue;
        if (!s.client.isRunning()) {
            // A start here needs a ready session and MinimumStartInterval since the last try: a
            // failed start at 5000 ms makes the next one wait for the first tick at or after 6000
            // ms.
            if (s.session.ready && (s.lastStart < 0 || now() - s.lastStart >= MinimumStartInterval))
                startClient(s);
            continue;
        }
        for (const GuardProtocol::Message &message : s.client.takeMessages()) {
            switch (message.kind) {
            case GuardProtocol::Message::Kind::Report:
                s.rules.reportReceived(now(), message.report);
                break;
            case GuardProtocol::Message::Kind::Request:
                powerAction(s, message.request);
                break;
            case GuardProtocol::Message::Kind::Hook:
            case GuardProtocol::Message::Kind::OpenLink:
                m_hooks.run(s.session, message);
                break;
            }
        }
        // The rules are checked on every tick, even with no messages; this is how a client that
        // stopped reporting is caught.
        apply(s, s.rules.check(now()));
    }
}

// Because emplace does not overwrite, a duplicate id from the source keeps its first entry.
// Entries the source no longer lists are dropped first, and then new ids are added.
void Guard::refreshSessions()
{
    m_refreshWanted = false;
    m_lastRefresh = now();
    std::map<std::string, DesktopSession> seen;
    for (DesktopSession &session : m_source.current())
        seen.emplace(session.id, std::move(session));

    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        Journal(describe(it->second->session) + " has ended");
        it->second->client.kill();
        m_hooks.sessionGone(it->first);
        it = m_sessions.erase(it);
    }
    for (auto &[id, session] : seen) {
        auto found = m_sessions.find(id);
        if (found == m_sessions.end()) {
            auto supervised = std::make_unique<Supervised>();
            // A new session gets fresh rules from the configured timings, and look() fills in its
            // environment and ready state before its first start.
            supervised->rules = GuardRules(m_options.timings);
            Journal(describe(session) + " of user " + std::to_string(session.uid) + " is supervised"
                    + (session.wayland ? "; it is a Wayland session, where the lock cannot hold" : ""));
            supervised->session = std::move(session);
            m_source.look(supervised->session);
            m_sessions.emplace(id, std::move(supervised));
        } else if (!found->second->client.isRunning() && !found->second->left) {
            // Not started yet: the latest view of the session counts.
            found->second->session = std::move(session);
            m_source.look(found->second->session);
        }
    }
}

// Collects every exited child without blocking. The hook runner gets the first claim on each pid,
// and the rest are matched against the clients. A client killed by a signal reaches the rules with
// -1 and one that called exit(0) with 0; an unclaimed, unmatched pid is simply reaped.
void Guard::reapChildren()
{
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (m_hooks.childExited(pid, status))
            continue;
        for (auto &[id, supervised] : m_sessions) {
            Supervised &s = *supervised;
            if (s.client.pid() != pid)
                continue;
            s.client.exited();
            const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            apply(s, s.rules.clientExited(now(), exitCode));
        }
    }
}

void Guard::startClient(Supervised &supervised)
{
    const DesktopSession &session = supervised.session;
    // The time is stored before the attempt, so failed preparations and failed starts are
    // throttled too.
    supervised.lastStart = now();
    ClientLaunch launch;
    std::string error;
    if (!PrepareClientLaunch(session, {m_options.program, m_options.clientUser}, launch, error)) {
        Journal(describe(session) + ": " + error);
        // A session of uid 0 that cannot be prepared is given up on; other failures are tried
        // again after the interval.
        if (session.uid == 0)
            supervised.left = true;
        return;
    }
    if (!supervised.client.start(launch, error)) {
        Journal(describe(session) + ": the client could not be started: " + error);
        return;
    }
    supervised.rules.clientStarted(now());
    Journal(describe(session) + ": client started as " + launch.userName + ", process "
            + std::to_string(supervised.client.pid()));
}

// None does nothing, LeaveEnded kills the client and marks the session left, and Restart kills it
// and starts a new one. Only EndSession reaches the code after the switch.
void Guard::apply(Supervised &s, GuardRules::Action action)
{
    const std::string where = describe(s.session);
    switch (action) {
    case GuardRules::Action::None:
        return;
    case GuardRules::Action::LeaveEnded:
        Journal(where + ": " + s.rules.reason() + "; no client until the next session");
        s.client.kill();
        s.left = true;
        if (m_source.isFixed())
            emit finished(0);
        return;
    case GuardRules::Action::Restart:
        Journal(where + ": " + s.rules.reason() + "; starting a fresh client");
        s.client.kill();
        startSoon(s);
        return;
    case GuardRules::Action::EndSession:
        break;
    }
    if (s.session.wayland) {
        // The lock cannot hold there anyway; the owner is told by the
        // client's status line, and the customer's work is not thrown away.
        Journal(where + ": " + s.rules.reason()
                + "; a Wayland session is never ended, starting a fresh client");
        s.rules.sessionEnded();
        s.client.kill();
        startSoon(s);
        return;
    }
    Journal(where + ": " + s.rules.reason() + "; the lock cannot hold, ending the session");
    s.client.kill();
    std::string error;
    // A failure to end the session is only logged, and the rules are still reset below.
    if (!m_source.end(s.session, error))
        Journal(where + ": the session could not be ended: " + error);
    s.rules.sessionEnded();
    if (m_source.isFixed()) {
        startSoon(s); // as a new session would start, locked
    } else {
        s.left = true; // the session goes away; a new one gets a new client
    }
}

void Guard::startSoon(Supervised &s)
{
    // At once, unless the last start was a moment ago: then on the tick that
    // the interval allows.
    if (s.lastStart < 0 || now() - s.lastStart >= MinimumStartInterval)
        startClient(s);
}

// A request is only logged when power actions are off. Otherwise logind is asked first; if it
// refuses, the disks are synced and reboot(2) is called directly with RB_AUTOBOOT or RB_POWER_OFF.
void Guard::powerAction(Supervised &s, GuardProtocol::Request request)
{
    const bool reboot = request == GuardProtocol::Request::Reboot;
    const std::string what = reboot ? "restart" : "power off";
    Journal(describe(s.session) + ": the client asks to " + what + " the machine");
    if (!m_options.powerActions) {
        Journal("not carried out: power actions are off (--no-power-actions)");
        return;
    }
    std::string error;
    if (Logind::requestPowerAction(reboot ? Logind::PowerAction::Reboot : Logind::PowerAction::PowerOff, error))
        return;
    Journal("logind refused (" + error + "); asking the kernel");
    ::sync();
    ::reboot(reboot ? RB_AUTOBOOT : RB_POWER_OFF);
    // reboot(2) returns only when it fails, so reaching this line means the kernel refused, and
    // errno says why.
    Journal(std::string("the kernel refused: ") + std::strerror(errno));
}
