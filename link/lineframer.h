#pragma once

#include <QByteArray>

// Cuts the bytes received from the peer into lines. A line ends at LF; a CR
// right before the LF is dropped. No line may be longer than the line limit
// before its LF (its CR included), and no more than that may wait for an LF:
// either ends the link, so the buffer never grows past what one read adds to
// that.
class LineFramer
{
public:
    static constexpr qsizetype LineLimit = 16384;

    // The client keeps the server's lines to LineLimit; a peer that wants
    // longer ones (the simulator reading a client under test) says so.
    explicit LineFramer(qsizetype lineLimit = LineLimit) : m_limit(lineLimit) {}
    qsizetype lineLimit() const { return m_limit; }

    enum class Take { Line, NeedMore, TooLong };

    void append(const QByteArray &bytes);
    Take takeLine(QByteArray &line);
    void clear();
    qsizetype buffered() const { return m_buffer.size() - m_start; }

private:
    qsizetype m_limit;
    QByteArray m_buffer;
    qsizetype m_start = 0; // where the next line begins
};
