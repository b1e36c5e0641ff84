// Packets from any local account on the daemon's socket, and from the daemon
// to a view: whatever arrives, a packet taken as a message is exactly what
// encoding that message gives, and its argument fits the protocol.

#include "system/viewprotocol.h"

#include <cstddef>
#include <cstdint>

namespace {
template<typename Parsed>
void check(const QByteArray &packet, const Parsed &message)
{
    if (!message)
        return;
    const auto again = ViewProtocol::encode(message->kind, message->argument);
    if (!again || *again != packet || message->argument.size() > ViewProtocol::MaxArgumentSize)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char *>(data), qsizetype(size));
    check(packet, ViewProtocol::parseEvent(packet));
    check(packet, ViewProtocol::parseUpdate(packet));
    return 0;
}
