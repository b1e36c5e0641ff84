#pragma once

#include "system/guardprotocol.h"

#include <QtGlobal>

#include <deque>
#include <string>

// What the guard does about one desktop session's client, decided from what
// it saw and when (milliseconds of a monotonic clock). Every rule of the
// guard is here; the rest of the guard only carries the decisions out.
//
// - A client that ended with status 0 (the server's KILL, the attendant's
//   password) is meant to end: it is left ended.
// - A client that ended otherwise, or sent no report for ReportTimeout
//   (stopped, hung; StartTimeout before its first report), is killed and
//   started again; it always comes up locked.
// - When that would be the RestartsToEnd-th restart within RestartWindow, or
//   the client reports locked without the keyboard grab for GrabLossLimit,
//   the lock cannot hold in this session: the session is ended.
// - While the session is being ended, its client is kept: started again
//   whenever it ends, even with status 0, or hangs. These restarts do not
//   count, and a missing keyboard grab is not acted on again.
class GuardRules
{
public:
    struct Timings
    {
        qint64 reportTimeout = 2000;
        qint64 startTimeout = 10000;
        qint64 restartWindow = 60000;
        int restartsToEnd = 3;
        qint64 grabLossLimit = 10000;
    };

    enum class Action { None, Restart, EndSession, LeaveEnded };

    GuardRules() = default;
    explicit GuardRules(Timings timings) : m_timings(timings) {}

    void clientStarted(qint64 now);
    void reportReceived(qint64 now, const GuardProtocol::Report &report);
    // `exitCode` is the client's exit status, or -1 when a signal ended it.
    Action clientExited(qint64 now, int exitCode);
    // Called on every tick while the client runs.
    Action check(qint64 now);
    // The guard is ending the session: from now on, only restarts.
    void sessionEnding();
    // The session was ended: the next client starts with a clean record.
    void sessionEnded();
    bool ending() const { return m_ending; }

    // Why the last decision other than None was taken, for the journal.
    const std::string &reason() const { return m_reason; }

private:
    Action restartOrEnd(qint64 now, std::string why);

    Timings m_timings;
    qint64 m_startedAt = 0;
    qint64 m_lastReport = -1;
    qint64 m_lockedWithoutGrabSince = -1;
    std::deque<qint64> m_restarts;
    std::string m_reason;
    bool m_ending = false;
};
