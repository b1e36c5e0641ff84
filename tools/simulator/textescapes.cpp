/*
 * Converts between the escape notation shared by command lines and the event log and raw bytes:
 * unescapeText turns escapes into bytes, and showText writes bytes back in that notation for one
 * log line, cut at a byte limit. Both use hexValue and HexDigits for the two-digit hex form.
 */
#include "textescapes.h"

namespace {
// Gives 0 to 15 for a hex digit in either case, or -1 for any other character, so that
// unescapeText keeps the backslash.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

constexpr char HexDigits[] = "0123456789ABCDEF";
} // namespace

QByteArray unescapeText(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text.at(i);
        // A backslash that is the last byte has nothing after it to escape, so it is copied as it
        // is.
        if (c != '\\' || i + 1 == n) {
            out += c;
            continue;
        }
        const char next = text.at(i + 1);
        if (next == 'r' || next == 'n' || next == 't' || next == '\\') {
            out += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
            ++i;
            continue;
        }
        // i + 3 < n makes sure both digits exist: "\x41" gives 'A' and moves past all four bytes,
        // while "\x4" at the end or "\xG1" keeps the backslash and then copies the rest as plain
        // bytes.
        if (next == 'x' && i + 3 < n) {
            const int high = hexValue(text.at(i + 2));
            const int low = hexValue(text.at(i + 3));
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 3;
                continue;
            }
        }
        out += c; // no escape: the backslash stays
    }
    return out;
}

QByteArray showText(const QByteArray &bytes, qsizetype limit)
{
    // A negative limit shows no bytes, so only the " [+N more bytes]" summary is written.
    const qsizetype shown = qMin(bytes.size(), qMax<qsizetype>(limit, 0));
    const QByteArray part = bytes.left(shown);
    // Only the shown part is checked, so a cut inside a multi-byte character makes every high byte
    // escaped.
    const bool keepHigh = part.isValidUtf8();
    QByteArray out;
    out.reserve(shown + 16);
    for (const char c : part) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (b < 0x20 || b == 0x7F || (b >= 0x80 && !keepHigh))
            out += QByteArray("\\x") + HexDigits[b >> 4] + HexDigits[b & 0xF];
        else
            out += c;
    }
    if (shown < bytes.size())
        out += " [+" + QByteArray::number(bytes.size() - shown) + " more bytes]";
    return out;
}
