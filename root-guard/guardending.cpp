// The guard's end of a session: asked of logind (the session, then its
// user), and escalated to the control group killer when it does not come.

#include "root-guard/guard.h"

#include "root-guard/supervised.h"

#include <QPointer>

#include <algorithm>

using namespace GuardSupervision;

// Ends the session; it stays supervised until it has gone.
void Guard::beginEnd(Supervised &s)
{
    // A new serial for each ending; both logind callbacks look the session up again by its id and
    // this serial, which is what ties an answer to this ending.
    s.serial = m_nextSerial++;
    s.endSince = now();
    s.attempts = 0;
    s.sessionEnd = Ask::NotYet;
    s.userEnd = Ask::NotYet;
    // -1 lets the first escalation wait only on endEscalation, not on an earlier kill time.
    s.nextKill = -1;
    s.kills = 0;
    s.userManagerKilled = false;
    s.phase = Phase::Ending;
    askSessionEnd(s);
}

void Guard::askSessionEnd(Supervised &s)
{
    ++s.attempts;
    s.sessionEnd = Ask::Waiting;
    // After a failed answer, continueEnd asks again once this time has come, so the pace follows
    // retryDelay and slows once kills have begun.
    s.nextSessionAsk = now() + retryDelay(s);
    journal(describe(s.session) + ": asking logind to end it"
            + (s.attempts > 1 ? " (attempt " + std::to_string(s.attempts) + ")" : std::string()));
    // The QPointer turns null if the guard is destroyed before logind answers, so the callback
    // then does nothing.
    const QPointer<Guard> self(this);
    const std::string id = s.session.id;
    const unsigned serial = s.serial;
    m_source.end(s.session, [self, id, serial](bool done, const std::string &error) {
        Supervised *s = self ? self->supervisedOf(id, serial) : nullptr;
        // Only an answer to a request still Waiting is taken; anything else is dropped.
        if (!s || s->sessionEnd != Ask::Waiting)
            return;
        const std::string where = describe(s->session);
        if (done) {
            s->sessionEnd = Ask::Accepted;
            journal(where + ": logind is ending it");
            // An accepted session end moves on to the user's end at once rather than waiting for
            // the next continueEnd.
            self->askUserEnd(*s);
        } else {
            s->sessionEnd = Ask::Failed;
            journal(where + ": logind did not end it (" + error + "); asking again within "
                    + seconds(self->retryDelay(*s)));
        }
    });
}

void Guard::askUserEnd(Supervised &s)
{
    // Only NotYet or Failed go on, so a user end is never asked twice at once and never after it
    // was accepted or skipped.
    if (s.userEnd == Ask::Waiting || s.userEnd == Ask::Accepted || s.userEnd == Ask::Skipped)
        return;
    const uid_t uid = s.session.uid;
    const std::string user = "user " + std::to_string(uid);
    // Ending everything the user runs would also end their other open sessions, so the user end is
    // given up for good in that case.
    if (const std::vector<std::string> others = otherOpenSessions(uid, s.session.id); !others.empty()) {
        std::string list;
        for (const std::string &other : others)
            list += (list.empty() ? "" : ", ") + other;
        journal(describe(s.session) + ": " + user + " has other sessions open (" + list
                + "): the programs of those sessions and of the user's service manager keep running");
        s.userEnd = Ask::Skipped;
        return;
    }
    s.userEnd = Ask::Waiting;
    // Unlike the session end, the user end retries at plain endRetry, with no slowing down.
    s.nextUserAsk = now() + m_options.intervals.endRetry;
    journal(describe(s.session) + ": asking logind to end everything " + user
            + " runs, their service manager and what it started included");
    const QPointer<Guard> self(this);
    const std::string id = s.session.id;
    const unsigned serial = s.serial;
    m_source.endUser(uid, [self, id, serial, user](bool done, const std::string &error) {
        Supervised *s = self ? self->supervisedOf(id, serial) : nullptr;
        if (!s || s->userEnd != Ask::Waiting)
            return;
        if (done) {
            s->userEnd = Ask::Accepted;
            journal(describe(s->session) + ": logind is ending everything " + user + " runs");
        } else {
            s->userEnd = Ask::Failed;
            journal(describe(s->session) + ": logind did not end everything " + user + " runs (" + error
                    + "); asking again within " + seconds(self->m_options.intervals.endRetry));
        }
    });
}

void Guard::continueEnd(Supervised &s)
{
    const qint64 t = now();
    // A session already gone is not asked for again; its Failed state stays.
    if (!s.gone && s.sessionEnd == Ask::Failed && t >= s.nextSessionAsk)
        askSessionEnd(s);
    // Everything the user runs ends after the session, or once it is gone.
    if ((s.sessionEnd == Ask::Accepted || s.gone)
        && (s.userEnd == Ask::NotYet || (s.userEnd == Ask::Failed && t >= s.nextUserAsk)))
        askUserEnd(s);
    // Example with endEscalation 5000: from 5 s after beginEnd, each call at or past nextKill
    // kills again until userEndSettled holds.
    if (t - s.endSince >= m_options.intervals.endEscalation && t >= s.nextKill && !userEndSettled(s))
        escalate(s);
}

void Guard::escalate(Supervised &s)
{
    const std::string where = describe(s.session);
    const uid_t uid = s.session.uid;
    ++s.kills;
    // Taken after ++kills, so the first kill waits endRetry and later ones wait longer (see
    // retryDelay).
    s.nextKill = now() + retryDelay(s);
    std::string report;
    // The session's own control group is killed only while the session is still there.
    if (!s.gone) {
        journal(where + ": still there " + seconds(now() - s.endSince)
                + " after the first attempt to end it; killing its processes through its control group");
        const bool done = m_killer->killSession(s.session, report);
        journal(where + ": " + (done ? "" : "not done: ") + report);
    }
    // A session still there although logind accepted its user's end: the
    // user's service manager is killed all the same.
    if (s.userEnd == Ask::Skipped || (s.gone && s.userEnd == Ask::Accepted))
        return;
    // Checked again here because other sessions of the user may have opened since the ask.
    if (const std::vector<std::string> others = otherOpenSessions(uid, s.session.id); !others.empty()) {
        journal(where + ": user " + std::to_string(uid)
                + " has other sessions open: the service manager of the user is left running");
        s.userEnd = Ask::Skipped;
        return;
    }
    journal(where + ": killing the service manager of user " + std::to_string(uid)
            + " through its control group, with everything it started");
    const bool done = m_killer->killUserManager(uid, report);
    journal(where + ": " + (done ? "" : "not done: ") + report);
    // Sticky: once a kill of the user manager succeeded, userEndSettled stays true even if a later
    // try fails.
    s.userManagerKilled = s.userManagerKilled || done;
}

qint64 Guard::retryDelay(const Supervised &s) const
{
    // Once the guard kills by itself, the processes are gone; asking and
    // killing again slows down, so that a logind stopped for good does not
    // fill the journal.
    const qint64 retry = m_options.intervals.endRetry;
    // The delay doubles per kill after the first, capped at 30 s unless endRetry is larger.
    // Example with endRetry 2000: kills 0 or 1 give 2000, 2 gives 4000, 3 gives 8000, and 5 gives
    // 32000, which is cut to 30000.
    return s.kills == 0 ? retry : std::min(retry << std::min(s.kills - 1, 8), std::max(retry, qint64(30000)));
}

bool Guard::userEndSettled(const Supervised &s) const
{
    if (!s.gone)
        return false; // the session itself is still there
    // A session that is gone is settled when its user end was accepted or skipped, or when the
    // user manager was killed.
    return s.userEnd == Ask::Accepted || s.userEnd == Ask::Skipped || s.userManagerKilled;
}

void Guard::sessionGone(Supervised &s)
{
    journal(describe(s.session) + " has ended");
    killWindow(s);
    m_hooks.sessionGone(s.session.id);
    s.gone = true;
    // Only a session the guard was ending still has its user to end.
    if (s.phase != Phase::Ending)
        s.userEnd = Ask::Skipped;
}

std::vector<std::string> Guard::otherOpenSessions(uid_t uid, const std::string &except) const
{
    std::vector<std::string> others;
    for (const auto &[id, supervised] : m_sessions) {
        const Supervised &s = *supervised;
        // Sessions already being ended or gone do not count, so two sessions of one user that are
        // both ending do not hold back each other's user end.
        if (id != except && s.session.uid == uid && !s.gone && s.phase != Phase::Ending)
            others.push_back(id);
    }
    return others;
}
