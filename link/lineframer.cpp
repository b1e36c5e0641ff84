/*
 * Holds received bytes in one buffer with a read offset, so takeLine hands out lines without
 * moving the remaining bytes each time.
 */
#include "link/lineframer.h"

void LineFramer::append(const QByteArray &bytes)
{
    // Consumed bytes are dropped only once they make up at least half the buffer, e.g. an offset
    // of 600 in 1000 bytes, so the cost of moving the rest is spread over many lines.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    m_buffer.append(bytes);
}

LineFramer::Take LineFramer::takeLine(QByteArray &line)
{
    const qsizetype end = m_buffer.indexOf('\n', m_start);
    if (end < 0)
        return buffered() > m_limit ? Take::TooLong : Take::NeedMore;
    if (end - m_start > m_limit)
        return Take::TooLong;
    qsizetype length = end - m_start;
    if (length > 0 && m_buffer.at(end - 1) == '\r')
        --length;
    line = m_buffer.mid(m_start, length);
    m_start = end + 1;
    return Take::Line;
}

void LineFramer::clear()
{
    m_buffer.clear();
    m_start = 0;
}
