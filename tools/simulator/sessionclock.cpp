#include "sessionclock.h"

#include "core/texthelpers.h"
#include "eventlog.h"
#include "pclinks.h"

#include <algorithm>

namespace {
constexpr qint64 RateUnit = 10000; // a clock rate counts ten-thousandths
constexpr qint64 MaxRate = 100000 * RateUnit;

// "hh:mm", the hours as long as they need to be.
QByteArray clockTime(qint64 minutes)
{
    return QByteArray::number(minutes / 60).rightJustified(2, '0') + ':'
           + QByteArray::number(minutes % 60).rightJustified(2, '0');
}

// Hundredths (or ten-thousandths) as a decimal with two places at least.
QByteArray decimal(qint64 value, qint64 unit)
{
    QByteArray fraction = QByteArray::number(value % unit).rightJustified(unit == 100 ? 2 : 4, '0');
    while (fraction.size() > 2 && fraction.endsWith('0'))
        fraction.chop(1);
    return QByteArray::number(value / unit) + '.' + fraction;
}

// Minutes at `rate` per hour, in cents, half a cent rounded up.
qint64 priceInCents(qint64 minutes, qint64 rate)
{
    // cents = minutes × rate / RateUnit × 100 / 60
    return (2 * minutes * rate + 6000) / 12000;
}
} // namespace

bool parseClockRate(const QByteArray &text, qint64 &rate)
{
    const qsizetype point = text.indexOf('.');
    const QByteArray whole = point < 0 ? text : text.left(point);
    const QByteArray fraction = point < 0 ? QByteArray() : text.mid(point + 1);
    const auto digits = [](const QByteArray &part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.isEmpty() || whole.size() > 6 || fraction.size() > 4 || (point >= 0 && fraction.isEmpty())
        || !digits(whole) || !digits(fraction))
        return false;
    rate = whole.toLongLong() * RateUnit + fraction.leftJustified(4, '0').toLongLong();
    return rate <= MaxRate;
}

SessionClock::SessionClock(PcLinks &links, int minuteMs, QObject *parent)
    : QObject(parent), m_links(links), m_minuteMs(minuteMs)
{
    connect(&links, &PcLinks::sent, this, &SessionClock::textSent);
    connect(&links, &PcLinks::unlinking, this, [this](LinkedPc *pc) { m_sessions.erase(pc); });
}

void SessionClock::textSent(LinkedPc *pc, const QByteArray &text)
{
    // What the client does with it: LOGIN opens the session, LOGOUT ends it.
    QByteArray word;
    QByteArray argument;
    splitCommand(text, word, argument);
    if (word == "LOGIN")
        open(*pc);
    else if (word == "LOGOUT")
        m_sessions.erase(pc);
}

void SessionClock::open(LinkedPc &pc)
{
    if (m_sessions.count(&pc))
        return; // LOGIN again: the same session goes on
    auto session = std::make_unique<Session>();
    session->time.start();
    session->timer.setSingleShot(true);
    session->timer.setTimerType(Qt::PreciseTimer);
    connect(&session->timer, &QTimer::timeout, this, [this, &pc] { tick(pc); });
    m_sessions.emplace(&pc, std::move(session));
    if (m_rate >= 0)
        tick(pc);
}

void SessionClock::tick(LinkedPc &pc)
{
    const auto found = m_sessions.find(&pc);
    if (found == m_sessions.end() || m_rate < 0)
        return;
    Session &session = *found->second;
    const qint64 elapsed = session.time.elapsed();
    const qint64 minutes = elapsed / m_minuteMs;
    // A minute missed while the commands held the loop is not sent late: the
    // time sent is always the session's time now.
    if (minutes > session.lastMinute) {
        session.lastMinute = minutes;
        const qint64 cents = priceInCents(minutes, m_rate);
        m_links.send(pc, "TIME " + clockTime(minutes));
        m_links.send(pc, "PRICE " + decimal(cents, 100));
    }
    session.timer.start(int(qMax<qint64>(1, (session.lastMinute + 1) * m_minuteMs - elapsed)));
}

void SessionClock::setRate(qint64 rate)
{
    const bool wasRunning = m_rate >= 0;
    m_rate = rate;
    if (rate < 0) {
        logEvent("... clock off");
        for (const auto &[pc, session] : m_sessions)
            session->timer.stop();
        return;
    }
    logEvent("... clock at " + decimal(rate, RateUnit) + " per hour: TIME and PRICE every "
             + (m_minuteMs == 60000 ? QByteArray("minute") : QByteArray::number(m_minuteMs) + " ms")
             + " of an open session");
    if (wasRunning)
        return; // the next minute counts at the new rate
    // In the order the PCs linked, as the log has always listed them.
    for (const auto &pc : m_links.pcs()) {
        if (const auto found = m_sessions.find(pc.get()); found != m_sessions.end()) {
            found->second->lastMinute = -1;
            tick(*pc);
        }
    }
}

void SessionClock::logRate() const
{
    logEvent(m_rate < 0 ? QByteArray("... clock off") : "... clock at " + decimal(m_rate, RateUnit) + " per hour");
}

QByteArray SessionClock::describeSession(const LinkedPc &pc) const
{
    const auto found = m_sessions.find(&pc);
    if (found == m_sessions.end())
        return "no session";
    return "session open for " + clockTime(found->second->time.elapsed() / m_minuteMs);
}
