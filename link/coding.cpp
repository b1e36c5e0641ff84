/*
 * XOR scrambling with a key-derived byte stream, and upper-case hex text for the wire. KeyStream
 * produces s(i) byte by byte; scrambleBuffer works in place, the hex pair converts without a key,
 * and encodeMessage and decodeMessage do both in one pass.
 */
#include "link/coding.h"

#include <array>

namespace {
constexpr char HexDigits[] = "0123456789ABCDEF";

// Every byte that is not a hex digit keeps the zeroed value, so it reads as 0; both cases are
// accepted.
constexpr std::array<quint8, 256> makeDigitValues()
{
    std::array<quint8, 256> values{};
    for (int c = '0'; c <= '9'; ++c)
        values[c] = quint8(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) {
        values[c] = quint8(c - 'A' + 10);
        values[c + ('a' - 'A')] = quint8(c - 'A' + 10);
    }
    return values;
}
constexpr std::array<quint8, 256> DigitValues = makeDigitValues();

// The scramble's byte stream for an n-byte text:
// s(i) = k[(i-1) mod m] + n + m + i, all mod 256. The key index runs alongside
// instead of being divided out for every byte.
class KeyStream
{
public:
    KeyStream(const QByteArray &key, qsizetype length)
        : m_key(reinterpret_cast<const quint8 *>(key.constData())),
          m_keyLength(key.size()),
          m_base(quint8(length + key.size()))
    {
        // Only a message that needs stream bytes throws; an empty message under an empty key is
        // fine.
        if (length > 0 && m_keyLength == 0)
            throw EmptyKeyError();
    }

    quint8 next()
    {
        // Pre-increment makes the first byte use i = 1, and the eight-bit counter wraps at 256 as
        // the sum is taken mod 256.
        const quint8 s = quint8(m_key[m_keyIndex] + m_base + ++m_position);
        // Wrapping here keeps the index equal to (i-1) mod m without a division.
        if (++m_keyIndex == m_keyLength)
            m_keyIndex = 0;
        return s;
    }

private:
    const quint8 *m_key;
    qsizetype m_keyLength;
    qsizetype m_keyIndex = 0;
    quint8 m_base;
    quint8 m_position = 0; // i, of which only the low eight bits count
};

void writeHex(quint8 byte, char *out)
{
    // High nibble first: 0x3C becomes "3C".
    out[0] = HexDigits[byte >> 4];
    out[1] = HexDigits[byte & 0xF];
}

quint8 readHex(const quint8 *in)
{
    // "3c" gives 3 * 16 + 12 = 60; a pair such as "G1" gives 0 * 16 + 1 = 1.
    return quint8(DigitValues[in[0]] * 16 + DigitValues[in[1]]);
}
} // namespace

void scrambleBuffer(char *buffer, qsizetype length, const QByteArray &key)
{
    KeyStream stream(key, length);
    auto *p = reinterpret_cast<quint8 *>(buffer);
    // XOR with the same stream undoes itself, so a second call with the same key restores the
    // buffer.
    for (qsizetype i = 0; i < length; ++i)
        p[i] ^= stream.next();
}

QByteArray textToHex(const QByteArray &text)
{
    QByteArray hex(text.size() * 2, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const quint8 *>(text.constData());
    char *out = hex.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        writeHex(in[i], out + 2 * i);
    return hex;
}

QByteArray hexToText(const QByteArray &hex)
{
    // An odd-length line yields the empty message.
    if (hex.size() % 2 != 0)
        return {};
    QByteArray text(hex.size() / 2, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const quint8 *>(hex.constData());
    char *out = text.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = char(readHex(in + 2 * i));
    return text;
}

// The composite operations scramble and convert in one pass, without the
// intermediate copy.
QByteArray encodeMessage(const QByteArray &text, const QByteArray &key)
{
    // The stream is built first, so an empty key throws before any output is allocated.
    KeyStream stream(key, text.size());
    QByteArray hex(text.size() * 2, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const quint8 *>(text.constData());
    char *out = hex.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        writeHex(in[i] ^ stream.next(), out + 2 * i);
    return hex;
}

QByteArray decodeMessage(const QByteArray &line, const QByteArray &key)
{
    if (line.size() % 2 != 0)
        return {};
    const qsizetype length = line.size() / 2;
    // The stream is keyed by the decoded length, half the line's, because n is the message's own
    // length.
    KeyStream stream(key, length);
    QByteArray text(length, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const quint8 *>(line.constData());
    char *out = text.data();
    for (qsizetype i = 0; i < length; ++i)
        out[i] = char(readHex(in + 2 * i) ^ stream.next());
    return text;
}
