/*
 * Turns what the guard sees of a session's client (its start, its reports, its exit, the passing
 * of time) into one Action, with a reason kept for the journal. reportReceived and clientStarted
 * keep times; check and clientExited compare them with the timings; restartOrEnd counts restarts
 * within a sliding window. sessionEnding switches to restarting only, and sessionEnded clears the
 * record again.
 */
#include "root-guard/guardrules.h"

void GuardRules::clientStarted(qint64 now)
{
    m_startedAt = now;
    m_lastReport = -1;
    // -1 marks that nothing has been seen yet, so check then measures from the start instead.
    m_lockedWithoutGrabSince = -1;
}

void GuardRules::reportReceived(qint64 now, const GuardProtocol::Report &report)
{
    m_lastReport = now;
    if (report.locked && !report.keyboardGrabbed) {
        // Only the first report of a locked client without a grab sets the time; later such
        // reports keep it, and any other report clears it.
        if (m_lockedWithoutGrabSince < 0)
            m_lockedWithoutGrabSince = now;
    } else {
        m_lockedWithoutGrabSince = -1;
    }
}

GuardRules::Action GuardRules::clientExited(qint64 now, int exitCode)
{
    // While the session is ending, even status 0 goes on to restartOrEnd, which then restarts the
    // client.
    if (exitCode == 0 && !m_ending) {
        m_reason = "the client ended with status 0";
        return Action::LeaveEnded;
    }
    return restartOrEnd(now, exitCode < 0 ? "the client was killed by a signal"
                                          : "the client ended with status " + std::to_string(exitCode));
}

GuardRules::Action GuardRules::check(qint64 now)
{
    if (m_lastReport < 0) {
        if (now - m_startedAt > m_timings.startTimeout)
            return restartOrEnd(now, "the client sent no report within "
                                         + std::to_string(m_timings.startTimeout) + " ms of its start");
        return Action::None;
    }
    if (now - m_lastReport > m_timings.reportTimeout)
        return restartOrEnd(now, "the client sent no report for "
                                     + std::to_string(now - m_lastReport) + " ms (stopped or hung)");
    // Example with grabLossLimit 10000: a first locked-without-grab report at 5000 ends the
    // session at the first check at or after 15000.
    if (!m_ending && m_lockedWithoutGrabSince >= 0 && now - m_lockedWithoutGrabSince >= m_timings.grabLossLimit) {
        m_reason = "the client was locked without the keyboard grab for "
                   + std::to_string(now - m_lockedWithoutGrabSince) + " ms";
        return Action::EndSession;
    }
    return Action::None;
}

void GuardRules::sessionEnding()
{
    m_ending = true;
    m_restarts.clear();
    m_lockedWithoutGrabSince = -1;
}

void GuardRules::sessionEnded()
{
    m_ending = false;
    m_restarts.clear();
    m_lockedWithoutGrabSince = -1;
}

GuardRules::Action GuardRules::restartOrEnd(qint64 now, std::string why)
{
    if (m_ending) {
        m_reason = std::move(why);
        return Action::Restart;
    }
    // Restarts older than restartWindow drop out. Example with 3 in 60000 ms: restarts at 0 and
    // 10000 are kept, so a failure at 20000 makes 2 + 1 = 3 and ends the session; this third one
    // is not recorded.
    while (!m_restarts.empty() && now - m_restarts.front() >= m_timings.restartWindow)
        m_restarts.pop_front();
    if (int(m_restarts.size()) + 1 >= m_timings.restartsToEnd) {
        m_reason = why + ", and it had to be restarted " + std::to_string(m_timings.restartsToEnd)
                   + " times within " + std::to_string(m_timings.restartWindow / 1000) + " s";
        return Action::EndSession;
    }
    m_restarts.push_back(now);
    m_reason = std::move(why);
    return Action::Restart;
}
