// Bytes from the server, as the link takes them: fed to one connection's
// protocol in reads of varying size, each message decoded with the receive
// key in force (which the messages themselves may change) and looked up as a
// command.

#include "core/texthelpers.h"
#include "link/dispatcher.h"
#include "link/linkprotocol.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the read size, as the network would.
    const size_t chunk = 1 + data[0] % 64 * 257;
    LinkProtocol protocol;
    int commands = 0;
    for (size_t at = 1; at < size; at += chunk) {
        protocol.append(QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(std::min(chunk, size - at))));
        for (;;) {
            QByteArray message;
            QByteArray line;
            const LinkProtocol::Next next = protocol.next(message, &line);
            if (next == LinkProtocol::Next::TooLong || next == LinkProtocol::Next::EmptyKey)
                return 0; // the link ends here
            if (next == LinkProtocol::Next::NeedMore)
                break;
            if (line.size() > LineFramer::LineLimit)
                __builtin_trap();
            QByteArray word;
            QByteArray argument;
            splitCommand(message, word, argument);
            commands += dispatchCommand(word).has_value();
        }
        if (protocol.buffered() > LineFramer::LineLimit + qsizetype(chunk))
            __builtin_trap(); // the buffer must stay bounded
    }
    return commands < 0;
}
