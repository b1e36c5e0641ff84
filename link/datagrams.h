#pragma once

#include <QByteArray>
#include <QByteArrayList>

// The discovery datagrams: plain bytes on UDP, not coded.

// The server's answer to a search: exactly "@".
bool isServerAnswer(const QByteArray &datagram);

// The hosts a relay request asks to be sent "&": "#", CR LF, then one host per
// line, each ended by CR LF (trimmed). An empty line or a last line without
// CR LF ends the list; at most `maxHosts` are taken. Anything that is not a
// relay request gives no hosts.
QByteArrayList relayRequestHosts(QByteArray datagram, int maxHosts);
