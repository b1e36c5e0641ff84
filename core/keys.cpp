#include "core/keys.h"

#include <ctime>
#include <limits>
#include <random>

namespace {
std::mt19937 &keyGenerator()
{
    static std::mt19937 generator;
    return generator;
}
} // namespace

void SeedKeyGenerator(quint64 secondsSinceEpoch)
{
    keyGenerator().seed(static_cast<std::mt19937::result_type>(secondsSinceEpoch));
}

void SeedKeyGeneratorFromClock()
{
    SeedKeyGenerator(static_cast<quint64>(std::time(nullptr)));
}

QByteArray MakeKey()
{
    // The largest value is never drawn: the range stops one short of it.
    std::uniform_int_distribution<qint32> range(std::numeric_limits<qint32>::min(),
                                                std::numeric_limits<qint32>::max() - 1);
    return IntegerToHex(range(keyGenerator()));
}

QByteArray IntegerToHex(qint32 value)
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
