/*
 * Parses the two plain discovery datagrams: the server's one-byte answer and a relay request
 * listing hosts.
 */
#include "link/datagrams.h"

#include "core/texthelpers.h"

bool isServerAnswer(const QByteArray &datagram)
{
    return datagram == "@";
}

QByteArrayList relayRequestHosts(QByteArray datagram, int maxHosts)
{
    QByteArrayList hosts;
    QByteArray field;
    cutField(datagram, "\r\n", field);
    if (field != "#")
        return hosts;
    // The maxHosts cap is checked before each line.
    while (hosts.size() < maxHosts) {
        cutField(datagram, "\r\n", field);
        if (field.isEmpty())
            break;
        hosts.append(field);
    }
    return hosts;
}
