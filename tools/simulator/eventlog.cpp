/*
 * Prefixes each event with the local time in milliseconds and writes it to standard output as one
 * line.
 */
#include "eventlog.h"

#include <QTime>

#include <cstdio>

void logEvent(const QByteArray &event)
{
    const QByteArray line =
        QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + ' ' + event + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Flushing each line lets a reader on a pipe see every event as soon as it happens.
    std::fflush(stdout);
}
