#pragma once

#include <QByteArray>

// Cuts the bytes received from the server into lines. A line ends at LF; a CR
// right before the LF is dropped. No line may be longer than LineLimit bytes
// before its LF (its CR included), and no more than LineLimit bytes may wait
// for an LF: either ends the link, so the buffer never grows past what one
// read adds to that.
class LineFramer
{
public:
    static constexpr qsizetype LineLimit = 16384;

    enum class Take { Line, NeedMore, TooLong };

    void append(const QByteArray &bytes);
    Take takeLine(QByteArray &line);
    void clear();
    qsizetype buffered() const { return m_buffer.size() - m_start; }

private:
    QByteArray m_buffer;
    qsizetype m_start = 0; // where the next line begins
};
