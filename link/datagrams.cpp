#include "link/datagrams.h"

#include "core/texthelpers.h"

bool IsServerAnswer(const QByteArray &datagram)
{
    return datagram == "@";
}

QByteArrayList RelayRequestHosts(QByteArray datagram, int maxHosts)
{
    QByteArrayList hosts;
    QByteArray field;
    CutField(datagram, "\r\n", field);
    if (field != "#")
        return hosts;
    while (hosts.size() < maxHosts) {
        CutField(datagram, "\r\n", field);
        if (field.isEmpty())
            break;
        hosts.append(field);
    }
    return hosts;
}
