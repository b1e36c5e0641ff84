/*
 * Turns one connection's framed lines into messages and messages into coded lines, keeping a
 * receive key and a send key that an XHKEY message replaces. The key is switched only after the
 * announcing line has been coded or decoded.
 */
#include "link/linkprotocol.h"

#include "core/texthelpers.h"

namespace {
// The key a message "XHKEY <key>" announces, or nothing.
bool announcedKey(const QByteArray &message, QByteArray &key)
{
    QByteArray word;
    splitCommand(message, word, key);
    return word == "XHKEY";
}
} // namespace

LinkProtocol::Next LinkProtocol::next(QByteArray &message, QByteArray *line)
{
    QByteArray coded;
    switch (m_framer.takeLine(coded)) {
    case LineFramer::Take::NeedMore:
        return Next::NeedMore;
    case LineFramer::Take::TooLong:
        return Next::TooLong;
    case LineFramer::Take::Line:
        break;
    }
    // The coded line goes to the caller before decoding, so the caller still sees it when decoding
    // stops with EmptyKey.
    if (line)
        *line = coded;
    // The framer has already taken the line at this point, so after EmptyKey a further call goes
    // on with the following line.
    try {
        message = decodeMessage(coded, m_receiveKey);
    } catch (const EmptyKeyError &) {
        return Next::EmptyKey;
    }
    QByteArray key;
    if (announcedKey(message, key))
        m_receiveKey = key; // from the next line on
    return Next::Message;
}

QByteArray LinkProtocol::encode(const QByteArray &message)
{
    const QByteArray line = encodeMessage(message, m_sendKey) + "\r\n";
    QByteArray key;
    if (announcedKey(message, key))
        m_sendKey = key; // from the next line on
    return line;
}
