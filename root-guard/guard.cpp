/*
 * Runs the guard's rounds, each one started by its timer, by a logind change on the source's
 * descriptor, or by a new daemon state. A round reaps ended children, lists the sessions when due,
 * and moves each supervised session from Waiting to Running to Ending. It also releases held
 * command lines once they have waited too long, drops gone sessions whose user end has settled,
 * writes the status, and feeds the watchdog. setDaemonState clears every session's logout deadline
 * and runs a round at once. Power orders go to logind and fall back to the kernel.
 */
#include "root-guard/guard.h"

#include "root-guard/supervised.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// reboot() returns only when it fails, so the journal line runs only after the kernel refused.
void syncAndReboot(Logind::PowerAction action)
{
    ::sync();
    ::reboot(action == Logind::PowerAction::Reboot ? RB_AUTOBOOT : RB_POWER_OFF);
    journal(std::string("the kernel refused: ") + std::strerror(errno));
}
} // namespace

using namespace GuardSupervision;

Guard::Guard(SessionSource &sessions, Options options, Dependencies dependencies, QObject *parent)
    : QObject(parent), m_source(sessions), m_options(std::move(options)), m_timer(new QTimer(this)),
      m_hooks(dependencies.commands), m_report(m_options.statusFile)
{
    if (!m_options.clock) {
        // The timer is held through a shared_ptr because std::function needs a copyable callable,
        // and the lambda's copy keeps the timer alive after the constructor returns.
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        m_options.clock = [clock] { return clock->elapsed(); };
    }
    if (!m_options.kernelPowerAction)
        m_options.kernelPowerAction = syncAndReboot;
    // The owned starter and killer are created only when none is given, and m_windows and m_killer
    // point at whichever one applies.
    if (!dependencies.windows)
        m_ownWindows = std::make_unique<ProcessWindowStarter>(m_options.program);
    if (!dependencies.killer)
        m_ownKiller = std::make_unique<CgroupKiller>();
    m_windows = dependencies.windows ? dependencies.windows : m_ownWindows.get();
    m_killer = dependencies.killer ? dependencies.killer : m_ownKiller.get();
    m_logind = dependencies.logind;

    connect(m_timer, &QTimer::timeout, this, &Guard::tick);
    // With -1 there is no notifier, and new sessions are only seen by the periodic listing in
    // tick.
    if (const int fd = m_source.changeDescriptor(); fd >= 0) {
        m_changes = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_changes, &QSocketNotifier::activated, this, [this] {
            // A new session is looked at the moment logind reports it.
            m_source.changeSeen();
            refreshSessions();
            schedule();
        });
    }
}

Guard::Guard(SessionSource &sessions, Options options, QObject *parent)
    : Guard(sessions, std::move(options), Dependencies(), parent)
{
}

Guard::~Guard() = default;

void Guard::start()
{
    // The first round runs before READY=1, so sessions already open are adopted before the service
    // manager counts the guard as up.
    tick();
    uint64_t watchdog = 0;
    // The watchdog period comes in microseconds, and dividing by 2000 gives half of it in
    // milliseconds: 20 000 000 µs becomes 10 000 ms.
    if (sd_watchdog_enabled(0, &watchdog) > 0) {
        // Fed twice per period, so one late round is no reason to be killed.
        m_watchdogInterval = qint64(watchdog / 2000);
        m_watchdogClock.start();
    }
    // sd_notify returns a negative errno on failure and zero when there is no notify socket, so
    // only failures are logged.
    if (const int status = sd_notify(0, "READY=1"); status < 0)
        journal(std::string("the service manager could not be told the guard is up: ") + std::strerror(-status));
}

qint64 Guard::tickInterval() const
{
    const bool waiting = std::any_of(m_sessions.begin(), m_sessions.end(), [](const auto &entry) {
        return entry.second->phase == Phase::Waiting && !entry.second->gone;
    });
    // With the defaults this is 20 ms while any session waits, and 100 ms otherwise.
    return waiting ? std::min(m_options.intervals.readyPoll, m_options.intervals.tick) : m_options.intervals.tick;
}

void Guard::schedule()
{
    const int interval = int(tickInterval());
    // QTimer::start restarts the countdown, so calling it on every change notification would keep
    // pushing the next round back.
    if (!m_timer->isActive() || m_timer->interval() != interval)
        m_timer->start(interval);
}

void Guard::tick()
{
    reapChildren();
    // The listing runs when wanted, when it has never run (m_lastRefresh is -1), or when the
    // refresh interval has passed: every tenth round with the defaults of 1000 and 100 ms.
    if (m_refreshWanted || m_lastRefresh < 0 || now() - m_lastRefresh >= m_options.intervals.refresh)
        refreshSessions();

    for (auto &[id, supervised] : m_sessions) {
        Supervised &s = *supervised;
        // A gone session, whatever its phase, only carries its end on.
        if (s.gone) {
            continueEnd(s);
            continue;
        }
        switch (s.phase) {
        case Phase::Waiting:
            startWhenReady(s);
            break;
        case Phase::Running:
            superviseSession(s);
            break;
        case Phase::Ending:
            // The session window is not started again: the customer's
            // display is not Orbin's lock.
            continueEnd(s);
            break;
        }
    }
    // The wait is counted from the oldest held command line, because m_heldSince is set only when
    // the queue was empty.
    if (!m_heldCommands.empty() && now() - m_heldSince >= m_options.intervals.hooksAwaitSession) {
        journal("no session of the customer's started within " + seconds(m_options.intervals.hooksAwaitSession)
                + "; the command lines held for it run outside any session");
        while (!m_heldCommands.empty()) {
            runOutsideSession(m_heldCommands.front());
            m_heldCommands.pop_front();
        }
    }
    // Sessions are erased after the loop, since erasing inside the range-for would invalidate the
    // iterator in use.
    std::erase_if(m_sessions, [this](const auto &entry) {
        return entry.second->gone && userEndSettled(*entry.second);
    });
    writeStatus();

    // The watchdog is fed after the round's work, so a round that hangs starves it.
    keepWatchdogFed();
    journalFlush();
    schedule();
}

void Guard::refreshSessions()
{
    m_refreshWanted = false;
    m_lastRefresh = now();
    std::optional<std::vector<DesktopSession>> listed = m_source.current();
    if (!listed) {
        // Nothing is concluded from a list that could not be read: every
        // session stays as it is, with its window.
        if (!m_listingFailed)
            journal("the sessions could not be listed; every session is kept as it was until they can be");
        // m_listingFailed keeps a run of failed listings to one journal line, and to one line when
        // listing works again.
        m_listingFailed = true;
        return;
    }
    if (m_listingFailed)
        journal("the sessions can be listed again");
    m_listingFailed = false;
    std::map<std::string, DesktopSession> seen;
    // emplace keeps the first entry when an id is listed twice.
    for (DesktopSession &session : *listed)
        seen.emplace(session.id, std::move(session));

    for (auto &[id, supervised] : m_sessions) {
        Supervised &s = *supervised;
        if (s.gone)
            continue;
        const auto found = seen.find(id);
        // A session being ended counts until it is not listed at all; any
        // other, once it is closing.
        const bool there = found != seen.end() && (s.phase == Phase::Ending || !found->second.closing);
        if (!there) {
            // A session that has left the listing is handed to sessionGone and skipped for the
            // rest of this loop.
            sessionGone(s);
            continue;
        }
        if (s.phase == Phase::Waiting) {
            // Not started yet: the latest view of the session counts, with
            // what was found in its processes so far.
            std::vector<std::string> environment = std::move(s.session.environment);
            s.session = std::move(found->second);
            s.session.environment = std::move(environment);
        }
    }
    // Settled gone sessions are dropped before adoption, so an id listed again can be adopted
    // anew; a gone session whose user end has not settled still blocks its id.
    std::erase_if(m_sessions, [this](const auto &entry) {
        return entry.second->gone && userEndSettled(*entry.second);
    });

    for (auto &[id, session] : seen) {
        if (m_sessions.count(id) || !session.desktop || session.closing)
            continue;
        // With no customer named, every uid compares unequal to the empty optional, so no session
        // is adopted.
        if (session.uid != m_options.customerUid) {
            if (m_passedOver.insert(id).second)
                journal(describe(session) + " of user " + std::to_string(session.uid)
                        + " is not the customer's: left alone");
            continue;
        }
        adopt(std::move(session));
    }
    std::erase_if(m_passedOver, [&seen](const std::string &id) { return !seen.count(id); });

    // What the customer runs outside every session logind knows: a session
    // whose registration failed (pam_systemd is optional), which no end
    // would reach. After the release nothing of the customer's is ended.
    if (m_options.customerUid && m_daemon != DaemonLine::State::Released) {
        std::string report;
        if (m_killer->killUnregistered(*m_options.customerUid, report))
            journal("processes of the customer outside any session logind knows are killed: " + report);
    }
}

void Guard::adopt(DesktopSession session)
{
    auto supervised = std::make_unique<Supervised>();
    Supervised &s = *supervised;
    s.adopted = now();
    // The serial tells apart two sessions that have the same id; supervisedOf returns null for a
    // stale serial.
    s.serial = m_nextSerial++;
    journal(describe(session) + " of user " + std::to_string(session.uid) + " is supervised"
            + (session.wayland ? "; it is a Wayland session" : ""));
    s.session = std::move(session);
    const std::string id = s.session.id;
    m_sessions.emplace(id, std::move(supervised));
    startWhenReady(s);
}

void Guard::startWhenReady(Supervised &s)
{
    // Once per round: a session found in this round's listing was inspected
    // already. A session not ready yet is inspected again next round, until
    // its deadline.
    if (s.lastInspection == now())
        return;
    s.lastInspection = now();
    m_source.inspect(s.session);
    if (!s.session.ready) {
        // The deadline counts from adoption: adopted at t=1000 and still not ready at t=31000, the
        // session runs all the same.
        if (now() - s.adopted < m_options.intervals.readyDeadline)
            return;
        journal(describe(s.session) + ": not ready " + seconds(m_options.intervals.readyDeadline)
                + " after it was opened; taken as ready all the same");
    }
    s.phase = Phase::Running;
    // Held command lines go out before supervision starts, so they reach the first session that
    // runs.
    runHeldCommands();
    superviseSession(s);
}

// The session window while the daemon says unlocked; the session's end once
// it says locked (after the logout's command lines), or has stayed away.
void Guard::superviseSession(Supervised &s)
{
    using State = DaemonLine::State;
    switch (m_daemon) {
    case State::Released:
        if (s.window) {
            journal(describe(s.session) + ": the daemon is released; the session window goes, until the next boot");
            killWindow(s);
        }
        // Clearing logoutEnd means that no end is pending while released or unlocked.
        s.logoutEnd = -1;
        return;
    case State::Unlocked:
        s.used = true;
        s.logoutEnd = -1;
        // lastStart throttles restarts: a window started at t=1000 that ends at t=1200 is started
        // again at t=2000 at the earliest.
        if (!s.window && (s.lastStart < 0 || now() - s.lastStart >= m_options.intervals.minimumStartInterval))
            startWindow(s);
        return;
    case State::Locked:
    case State::Unknown:
        break;
    }
    // The deadline is set once per daemon state, because setDaemonState resets it to -1.
    if (s.logoutEnd < 0) {
        qint64 grace = m_options.intervals.daemonAwayGrace;
        std::string why = "the daemon is not connected; the session is ended unless it unlocks within ";
        // The grace period depends on the case: locked with a used session gives logoutGrace
        // (1000), locked with an unused one gives strangerGrace (2000), and not connected gives
        // daemonAwayGrace (30000).
        if (m_daemon == State::Locked && s.used) {
            grace = m_options.intervals.logoutGrace;
            why = "the daemon has locked (the server's logout); the session is ended, after the logout's command "
                  "lines, in ";
        } else if (m_daemon == State::Locked) {
            grace = m_options.intervals.strangerGrace;
            why = "the daemon did not open this session; it is ended unless the daemon unlocks within ";
        }
        s.logoutEnd = now() + grace;
        journal(describe(s.session) + ": " + why + seconds(grace));
    }
    // With a lock at t=0 on a used session, the end comes at t=1000 if the logout's command lines
    // are idle, and at t=5000 at the latest.
    if (now() >= s.logoutEnd
        && (m_hooks.idle(s.session.id) || now() >= s.logoutEnd + m_options.intervals.logoutCommands))
        endAfterLogout(s);
}

void Guard::setDaemonState(DaemonLine::State state)
{
    // A repeated state is ignored, so it restarts no session's deadline.
    if (state == m_daemon)
        return;
    static const char *const names[] = {"not connected", "locked", "unlocked", "released"};
    journal(std::string("the daemon: ") + names[int(state)]);
    m_daemon = state;
    // Each session's end is reckoned anew from what the daemon says now.
    for (auto &[id, supervised] : m_sessions)
        supervised->logoutEnd = -1;
    tick();
}

void Guard::runForCustomer(const CustomerCommand &command)
{
    Supervised *target = nullptr;
    // An unlocked daemon counts as a session coming, since the greeter starts one just after the
    // unlock.
    bool coming = m_daemon == DaemonLine::State::Unlocked;
    for (auto &[id, supervised] : m_sessions) {
        Supervised &s = *supervised;
        if (s.gone || s.phase == Phase::Ending)
            continue;
        // The last Running session in id order wins, because target is overwritten for each one.
        if (s.phase == Phase::Running)
            target = &s;
        else if (s.phase == Phase::Waiting)
            coming = true;
    }
    if (target) {
        m_hooks.run(target->session, command);
        return;
    }
    if (coming) {
        // For the session the greeter is starting: it runs there once the
        // session is up.
        if (m_heldCommands.size() >= HookRunner::QueueLimit) {
            journal("command lines held for the coming session: " + std::to_string(HookRunner::QueueLimit)
                    + " already; this one is dropped");
            return;
        }
        if (m_heldCommands.empty())
            m_heldSince = now();
        m_heldCommands.push_back(command);
        return;
    }
    runOutsideSession(command);
}

void Guard::runOutsideSession(const CustomerCommand &command)
{
    if (!m_options.customerUid) {
        journal("a command line of the daemon's is not run: no customer account is named (CUSTOMER)");
        return;
    }
    m_hooks.runOutsideSession(*m_options.customerUid, command);
}

void Guard::runHeldCommands()
{
    for (auto &[id, supervised] : m_sessions) {
        Supervised &s = *supervised;
        // Only the first Running session in id order receives the held command lines.
        if (s.gone || s.phase != Phase::Running)
            continue;
        while (!m_heldCommands.empty()) {
            m_hooks.run(s.session, m_heldCommands.front());
            m_heldCommands.pop_front();
        }
        return;
    }
}

void Guard::powerOrdered(Logind::PowerAction action)
{
    powerAction("the daemon", action);
}

void Guard::noteEvent(const std::string &text)
{
    m_report.noteEvent(text);
}

// What orbin-guard --status says of a session: its user and its window.
std::string Guard::statusLine(const Supervised &s) const
{
    std::string text = describe(s.session) + ": user " + StatusReport::userName(s.session.uid) + "; ";
    switch (s.phase) {
    case Phase::Waiting:
        return text + "waiting for its display";
    case Phase::Ending:
        text += "being ended; ";
        break;
    case Phase::Running:
        break;
    }
    return text + (s.window ? "session window " + std::to_string(s.window->pid()) : std::string("no session window"));
}

void Guard::writeStatus()
{
    static const char *const said[] = {"not connected", "locked", "unlocked", "released"};
    std::vector<std::string> lines;
    for (const auto &[id, supervised] : m_sessions) {
        if (!supervised->gone)
            lines.push_back(statusLine(*supervised));
    }
    std::string error;
    if (!m_report.write(said[int(m_daemon)], lines, now(), error))
        journal(error);
}

void Guard::endAfterLogout(Supervised &s)
{
    s.logoutEnd = -1;
    journal(describe(s.session) + ": ending the customer's session, and everything the customer runs");
    noteEvent(describe(s.session) + ": session ended while the daemon was not unlocked");
    beginEnd(s);
}

void Guard::reapChildren()
{
    pid_t pid = 0;
    int status = 0;
    while (m_windows->reapOne(pid, status)) {
        // Children that belong to the hooks are handled there; any other pid is matched against
        // the session windows.
        if (m_hooks.childExited(pid, status))
            continue;
        for (auto &[id, supervised] : m_sessions) {
            Supervised &s = *supervised;
            if (!s.window || s.window->pid() != pid)
                continue;
            // The window is not started again here; superviseSession does that in a later round,
            // subject to minimumStartInterval.
            s.window->exited();
            s.window.reset();
            // Closed or killed by the customer: it costs them the display
            // only, and comes back while the session is theirs.
            const std::string how =
                WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status)) : std::string("a signal");
            if (s.phase == Phase::Running && m_daemon == DaemonLine::State::Unlocked) {
                journal(describe(s.session) + ": the session window ended (" + how + "); starting it again");
                noteEvent(describe(s.session) + ": session window started again");
            } else {
                journal(describe(s.session) + ": the session window ended (" + how + ")");
            }
            break;
        }
    }
}

void Guard::startWindow(Supervised &s)
{
    const DesktopSession &session = s.session;
    // lastStart is set before the attempt, so failed starts are throttled as well.
    s.lastStart = now();
    std::string user, error;
    std::unique_ptr<StartedWindow> window = m_windows->start(session, user, error);
    if (!window) {
        journal(describe(session) + ": " + error);
        return;
    }
    s.window = std::move(window);
    journal(describe(session) + ": session window started as " + user + ", process "
            + std::to_string(s.window->pid()));
}

void Guard::killWindow(Supervised &s)
{
    if (s.window) {
        s.window->kill();
        s.window.reset();
    }
}

Guard::Supervised *Guard::supervisedOf(const std::string &id, unsigned serial)
{
    const auto found = m_sessions.find(id);
    // The id must be present and its serial must match, so a callback for an earlier session with
    // this id gets null.
    return found != m_sessions.end() && found->second->serial == serial ? found->second.get() : nullptr;
}

void Guard::powerAction(const std::string &asker, Logind::PowerAction action)
{
    const std::string what = action == Logind::PowerAction::Reboot ? "restart" : "power off";
    journal(asker + " asks to " + what + " the machine");
    if (!m_options.powerActions) {
        journal("not carried out: power actions are off (--no-power-actions)");
        return;
    }
    // Only one logind request is open at a time; a second order is logged and not sent.
    if (m_powerActionAsked) {
        journal("not asked again: logind has not answered the request before");
        return;
    }
    if (!m_logind) {
        journal("no connection to logind; asking the kernel");
        m_options.kernelPowerAction(action);
        return;
    }
    m_powerActionAsked = true;
    // QPointer makes the answer do nothing when it arrives after the Guard was destroyed.
    const QPointer<Guard> self(this);
    m_logind->powerAction(action, [self, action, what](const LogindCalls::Answer &answer) {
        if (!self)
            return;
        // The flag is cleared on any answer, so a later order can ask logind again.
        self->m_powerActionAsked = false;
        if (answer.accepted) {
            journal("logind is about to " + what + " the machine");
            return;
        }
        journal("logind refused (" + answer.error + "); asking the kernel");
        self->m_options.kernelPowerAction(action);
    });
}

void Guard::keepWatchdogFed()
{
    // Without a watchdog the interval stays 0, and this returns every time.
    if (m_watchdogInterval <= 0 || m_watchdogClock.elapsed() < m_watchdogInterval)
        return;
    m_watchdogClock.restart();
    const int status = sd_notify(0, "WATCHDOG=1");
    if (status < 0 && !m_watchdogFailed)
        journal(std::string("the service manager's watchdog could not be fed: ") + std::strerror(-status));
    // m_watchdogFailed limits a run of failed feeds to one journal line until a feed succeeds.
    m_watchdogFailed = status < 0;
}
