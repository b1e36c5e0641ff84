/*
 * Trims and splits byte strings. cutField trims with trimText, and splitMessageText splits with
 * cutField.
 */
#include "core/texthelpers.h"

namespace {
bool isTrimmed(char c)
{
    // The cast keeps bytes 128 to 255 from reading as negative, so only control bytes and the
    // space are trimmed.
    return static_cast<unsigned char>(c) <= 32;
}
} // namespace

QByteArray trimText(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

void cutField(QByteArray &text, const QByteArray &separator, QByteArray &field)
{
    const qsizetype at = (text.isEmpty() || separator.isEmpty()) ? -1 : text.indexOf(separator);
    if (at < 0) {
        field.clear();
        text.clear();
        return;
    }
    field = trimText(text.left(at));
    // For example, text "a ; b;c" with separator ";" gives field "a" and leaves text " b;c".
    text = text.mid(at + separator.size());
}

void splitCommand(const QByteArray &line, QByteArray &command, QByteArray &argument)
{
    // Only a space counts, so a line split by a tab stays whole as the command.
    const qsizetype blank = line.indexOf(' ');
    if (blank < 0) {
        command = line;
        argument.clear();
        return;
    }
    command = trimText(line.left(blank));
    argument = trimText(line.mid(blank + 1));
}

void splitMessageText(const QByteArray &text, QByteArray &head, QByteArray &body)
{
    if (!text.contains("\r\n")) {
        // No sender line: keep the whole text rather than lose it.
        head.clear();
        body = text;
        return;
    }
    body = text;
    // For example, "Bob \r\nhi" gives head "Bob" and body "hi".
    cutField(body, "\r\n", head);
}
