// The coding: any line decodes without fault under any key, and any text
// comes back whole from its encoding.

#include "link/coding.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets a key length from 0 to 31, capped by the bytes left: data[0] = 40 with 5
    // bytes after it gives 40 % 32 = 8, capped to 5.
    const size_t keyLength = std::min<size_t>(data[0] % 32, size - 1);
    const QByteArray key(reinterpret_cast<const char *>(data + 1), qsizetype(keyLength));
    const QByteArray rest(reinterpret_cast<const char *>(data + 1 + keyLength), qsizetype(size - 1 - keyLength));

    try {
        const QByteArray decoded = decodeMessage(rest, key);
        // One byte per two characters, and nothing at all for an odd length.
        if (decoded.size() != (rest.size() % 2 ? 0 : rest.size() / 2))
            __builtin_trap();
    } catch (const EmptyKeyError &) {
        if (!key.isEmpty())
            __builtin_trap();
    }
    if (key.isEmpty())
        return 0;
    // Only non-empty keys get here; encoding must exactly double the length and decode back, in
    // lower case too.
    const QByteArray line = encodeMessage(rest, key);
    if (line.size() != 2 * rest.size() || decodeMessage(line, key) != rest
        || decodeMessage(line.toLower(), key) != rest)
        __builtin_trap();
    return 0;
}
