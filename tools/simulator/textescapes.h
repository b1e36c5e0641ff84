#pragma once

#include <QByteArray>

// Command lines and the event log share one escape notation, so a line copied
// from the log can be sent again as it stands:
//     \r  \n  \t  \\  \xHH (exactly two hex digits, any case)
// A backslash followed by anything else is kept as it is.

// Turns the escapes of a command line into the bytes they stand for.
QByteArray unescapeText(const QByteArray &text);

// Writes bytes for one log line: control bytes, DEL and backslash escaped, bytes
// from 0x80 kept when the whole text is valid UTF-8 and escaped otherwise. Past
// `limit` bytes of input the rest is summarised as " [+N more bytes]".
QByteArray showText(const QByteArray &bytes, qsizetype limit = 16384);
