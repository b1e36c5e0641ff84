#pragma once

#include "posix/journal.h"
#include "root-guard/daemonline.h"
#include "root-guard/desktopsessions.h"
#include "root-guard/hookrunner.h"
#include "root-guard/logindcalls.h"
#include "root-guard/sessionkiller.h"
#include "root-guard/statusreport.h"
#include "root-guard/windowstarter.h"

#include <QElapsedTimer>
#include <QObject>

#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

// Carries out what the daemon says (setDaemonState and the orders) in the
// customer account's sessions that the source reports; sessions of other
// accounts are left alone. Each gets the session window (the program, run as
// the customer, in the session) while the daemon says unlocked, started
// again when it ends; each is ended, with everything the customer runs, once
// the daemon has locked (after the logout's command lines), when it is one
// the daemon never unlocked, or when the daemon stays away. After the
// daemon's release, nothing is ended and no session window starts. Nothing
// happens while no customer account is named (CUSTOMER): no session is
// supervised, no command line runs. Each decision goes to the journal.
//
// Nothing it does waits for another process: logind's answers, the ends of
// sessions and of children all come back through the event loop, so one
// session's trouble never holds up another's. A session it ends stays
// supervised, without a new session window, until the source no longer lists
// it. Failed ends are asked again every endRetry; a session still there
// endEscalation after the first attempt has its processes killed through its
// control group, and its user's service manager too, again and again (less
// and less often, up to every 30 s) while it is listed.
class Guard : public QObject
{
    Q_OBJECT

public:
    struct Intervals
    {
        qint64 tick = 100;            // the sessions are looked at
        qint64 readyPoll = 20;        // while a session waits to be ready
        qint64 refresh = 1000;        // the sessions are listed at least this often
        qint64 minimumStartInterval = 1000; // per session, for a session window that keeps ending
        qint64 endRetry = 2000;       // a failed end is asked again
        qint64 endEscalation = 10000; // after the first attempt: killed through the control group
        qint64 readyDeadline = 30000; // a session not ready by then gets its window all the same
        // Once the daemon has locked a session the customer had (the
        // server's logout), the session is ended when this has passed (a
        // command line of the logout may still come) ...
        qint64 logoutGrace = 1000;
        // ... and the logout's command lines have run, or have had this long.
        qint64 logoutCommands = 4000;
        // A session while the daemon is away: ended unless it unlocks by
        // then.
        qint64 daemonAwayGrace = 30000;
        // A session that the daemon has not unlocked is ended after this (the
        // greeter starts the session just after the daemon unlocks; a
        // moment's lag is no reason to end it).
        qint64 strangerGrace = 2000;
        // Command lines for the session that is about to start wait for it
        // this long, then run outside any session.
        qint64 hooksAwaitSession = 30000;
    };

    struct Options
    {
        // The session window.
        std::string program;
        // Off in tests: restart and power-off orders are only logged.
        bool powerActions = true;
        // The customer account; none while CUSTOMER is unset.
        std::optional<uid_t> customerUid;
        // Where the guard keeps its status for orbin-guard --status; empty:
        // nowhere.
        std::string statusFile;
        Intervals intervals;
        // Milliseconds of a monotonic clock; a steady one when not given.
        std::function<qint64()> clock;
        // What the machine is restarted or powered off with when logind
        // does not: sync() and reboot() when not given.
        std::function<void(Logind::PowerAction)> kernelPowerAction;
    };

    // What the guard works through; each one not given is the real one (the
    // session windows of Options::program, the control group killer).
    // Without `logind`, restarts and power-offs go to the kernel.
    struct Dependencies
    {
        WindowStarter *windows = nullptr;
        SessionKiller *killer = nullptr;
        LogindCalls *logind = nullptr;
        // How the customer's command lines start; forked for real when empty.
        HookRunner::Starter commands;
    };

    Guard(SessionSource &sessions, Options options, Dependencies dependencies, QObject *parent = nullptr);
    Guard(SessionSource &sessions, Options options, QObject *parent = nullptr);
    ~Guard() override;

    // Starts supervising, and tells the service manager the guard is up.
    void start();
    // One round: reaps ended children, lists the sessions when due, looks at
    // every session and its window. The guard's timer calls it.
    void tick();
    // How long until the next round: short while a session waits to be ready.
    qint64 tickInterval() const;

    // What the daemon says and orders.
    void setDaemonState(DaemonLine::State state);
    // A command line or the web link for the customer: run in the customer's
    // session; held for the session about to start; outside any session
    // (bounded in time) when there is none.
    void runForCustomer(const CustomerCommand &command);
    void powerOrdered(Logind::PowerAction action);

private:
    struct Supervised;

    void refreshSessions();
    void adopt(DesktopSession session);
    void startWhenReady(Supervised &s);
    void reapChildren();
    void startWindow(Supervised &s);
    void killWindow(Supervised &s);
    void beginEnd(Supervised &s);
    void endAfterLogout(Supervised &s);
    void noteEvent(const std::string &text);
    void writeStatus();
    std::string statusLine(const Supervised &s) const;
    void askSessionEnd(Supervised &s);
    void askUserEnd(Supervised &s);
    void continueEnd(Supervised &s);
    void escalate(Supervised &s);
    void sessionGone(Supervised &s);
    bool userEndSettled(const Supervised &s) const;
    qint64 retryDelay(const Supervised &s) const;
    std::vector<std::string> otherOpenSessions(uid_t uid, const std::string &except) const;
    Supervised *supervisedOf(const std::string &id, unsigned serial);
    void powerAction(const std::string &asker, Logind::PowerAction action);
    void runOutsideSession(const CustomerCommand &command);
    void superviseSession(Supervised &s);
    void runHeldCommands();
    void schedule();
    void keepWatchdogFed();
    qint64 now() const { return m_options.clock(); }

    SessionSource &m_source;
    Options m_options;
    std::unique_ptr<WindowStarter> m_ownWindows;
    std::unique_ptr<SessionKiller> m_ownKiller;
    WindowStarter *m_windows;
    SessionKiller *m_killer;
    LogindCalls *m_logind;
    std::map<std::string, std::unique_ptr<Supervised>> m_sessions;
    QTimer *m_timer;
    QSocketNotifier *m_changes = nullptr;
    HookRunner m_hooks;
    qint64 m_lastRefresh = -1;
    bool m_refreshWanted = true;
    bool m_listingFailed = false;
    bool m_powerActionAsked = false;
    unsigned m_nextSerial = 1;
    DaemonLine::State m_daemon = DaemonLine::State::Unknown;
    // Command lines for the session about to start, and since when.
    std::deque<CustomerCommand> m_heldCommands;
    qint64 m_heldSince = -1;
    // Sessions of other accounts, said once and left alone.
    std::set<std::string> m_passedOver;
    QElapsedTimer m_watchdogClock;
    qint64 m_watchdogInterval = 0;
    bool m_watchdogFailed = false;
    StatusReport m_report;
};
