#include "core/keys.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {
// Four bytes of the kernel's random source; /dev/urandom where getrandom is
// missing. False only when neither answers.
bool randomWord(uint32_t &word)
{
    for (;;) {
        const ssize_t got = ::getrandom(&word, sizeof word, 0);
        if (got == ssize_t(sizeof word))
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got;
    while ((got = ::read(fd, &word, sizeof word)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return got == ssize_t(sizeof word);
}
} // namespace

QByteArray makeKey()
{
    // Any 32-bit value but the largest, as the key has always been drawn;
    // each from the kernel, so that no two PCs, nor anyone who knows when
    // one started, share or can guess it.
    uint32_t word = 0;
    do {
        if (!randomWord(word))
            qFatal("no random source for the link's key: %s", strerror(errno));
    } while (word == 0x7FFFFFFFu);
    return integerToHex(static_cast<qint32>(word));
}

QByteArray integerToHex(qint32 value)
{
    quint32 magnitude = static_cast<quint32>(value);
    if (value < 0)
        magnitude = (0u - magnitude) | 0x80000000u; // INT32_MIN wraps to itself
    static constexpr char digits[] = "0123456789ABCDEF";
    QByteArray text(8, '0');
    for (int i = 7; i >= 0; --i) {
        text[i] = digits[magnitude & 0xF];
        magnitude >>= 4;
    }
    return text;
}
