#pragma once

// Wire format of the TCP link
// ---------------------------
// Every line in either direction is one message, scrambled with a key and
// written as upper-case hexadecimal digits, ended by CR LF (the client also
// accepts LF alone):
//
//     line    = *( HEXDIG HEXDIG ) CRLF        ; two digits per byte
//     message = command [ " " argument ]       ; any bytes, 0/CR/LF included
//
// Scrambling XORs byte i (1-based) of an n-byte message with
//     s(i) = (key[(i-1) mod m] + n + m + i) mod 256     (m = key length)
// with only the low eight bits of n, m and i in the sum. It is its own inverse,
// so the receiver runs the same operation with the same key.
//
// Keys: both directions start with "Tova" on every new connection. The client
// then announces a fresh 8-digit key with "XHKEY <key>" (sent still under
// "Tova") and scrambles everything after it with that key; the server switches
// the client's receive key the same way with its own XHKEY line.
//
// Reading is lenient: an odd-length line decodes to the empty message, and any
// character that is not a hex digit counts as 0.
//
// Example: "AB" under "Tova" is 0x41^0x5B, 0x42^0x77 -> "1A35".

#include <QByteArray>

#include <stdexcept>

// Raised when a non-empty message would be scrambled with an empty key (the
// server can set one with an empty XHKEY).
class EmptyKeyError : public std::runtime_error
{
public:
    EmptyKeyError() : std::runtime_error("Empty key") {}
};

inline const QByteArray InitialKey = QByteArrayLiteral("Tova");

// The keys in force on a connection (`SendKey` scrambles what is sent,
// `ReceiveKey` unscrambles what is received) belong to its LinkProtocol.

void scrambleBuffer(char *buffer, qsizetype length, const QByteArray &key);
QByteArray textToHex(const QByteArray &text);
QByteArray hexToText(const QByteArray &hex);
QByteArray encodeMessage(const QByteArray &text, const QByteArray &key);
QByteArray decodeMessage(const QByteArray &line, const QByteArray &key);
