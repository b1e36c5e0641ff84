// Datagrams from anyone on the LAN: whatever arrives, the answer test is exact
// and a relay request never yields more than the hosts allowed, each non-empty
// and trimmed.

#include "core/texthelpers.h"
#include "link/datagrams.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    if (isServerAnswer(datagram) != (datagram == "@"))
        __builtin_trap();
    const QByteArrayList hosts = relayRequestHosts(datagram, 64);
    // The first line, trimmed, must have been "#".
    const qsizetype firstEnd = datagram.indexOf("\r\n");
    const bool isRelayRequest = firstEnd >= 0 && trimText(datagram.left(firstEnd)) == "#";
    if (hosts.size() > 64 || (!hosts.isEmpty() && !isRelayRequest))
        __builtin_trap();
    for (const QByteArray &host : hosts) {
        if (host.isEmpty() || quint8(host.front()) <= 32 || quint8(host.back()) <= 32
            || !datagram.contains(host))
            __builtin_trap();
    }
    return 0;
}
