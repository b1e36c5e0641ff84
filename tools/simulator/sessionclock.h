#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>

class PcLinks;
struct LinkedPc;

// Reads a clock rate, a price per hour such as "2.50" (at most four decimals,
// at most 100000), into ten-thousandths. False on anything else.
bool parseClockRate(const QByteArray &text, qint64 &rate);

// The PCs' sessions as the café server sees them: a session opens when its PC
// is sent LOGIN and ends when it is sent LOGOUT or its link ends. While the
// clock runs, each open session is sent its time and price when it opens and
// at every full minute from then on.
class SessionClock : public QObject
{
    Q_OBJECT

public:
    // `minuteMs` is the length of the clock's minute (shorter in tests).
    SessionClock(PcLinks &links, int minuteMs, QObject *parent = nullptr);

    // Runs the clock at `rate` per hour, in ten-thousandths; a negative rate
    // stops it. Open sessions stay open either way.
    void setRate(qint64 rate);
    // Logs the rate in force.
    void logRate() const;
    // "session open for hh:mm" or "no session".
    QByteArray describeSession(const LinkedPc &pc) const;

private:
    struct Session
    {
        QElapsedTimer time;
        qint64 lastMinute = -1; // the minute last sent
        QTimer timer;           // till the next minute
    };

    void textSent(LinkedPc *pc, const QByteArray &text);
    void open(LinkedPc &pc);
    void tick(LinkedPc &pc);

    PcLinks &m_links;
    const int m_minuteMs;
    qint64 m_rate = -1;
    std::map<const LinkedPc *, std::unique_ptr<Session>> m_sessions; // open sessions only
};
