#pragma once

#include <QByteArray>

// Byte-string helpers shared by the configuration reader, the command
// dispatcher and the message window. Positions are byte offsets; nothing here
// knows about character sets.

// Removes every byte with a code from 0 to 32 from both ends.
QByteArray trimText(const QByteArray &text);

// Cuts the first field off `text` at `separator`: `field` gets the trimmed part
// before it and `text` keeps everything after it, untrimmed. When the separator
// does not occur (or either input is empty) both come back empty, so a last
// piece without a separator is dropped.
void cutField(QByteArray &text, const QByteArray &separator, QByteArray &field);

// Splits a received line at its first blank into the command word and its
// argument. Without a blank the whole line, untrimmed, is the command.
void splitCommand(const QByteArray &line, QByteArray &command, QByteArray &argument);

// Splits a message at its first CR LF into the sender's line (trimmed) and the
// body. A text without CR LF is all body, with an empty sender.
void splitMessageText(const QByteArray &text, QByteArray &head, QByteArray &body);
