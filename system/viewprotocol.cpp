#include "system/viewprotocol.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace ViewProtocol {
namespace {

// What may follow a word.
enum class Argument {
    None,      // the word alone
    Text,      // any bytes, empty too
    Name,      // at least one byte
    Flag,      // 0 or 1
    PanelStep, // open, close or reject
    Seconds,   // 1 to 6 digits, or end
    Rows,      // three flags
    Presence,  // online or offline
    LookName,  // classic, modern or modern-light
};

template<typename Kind>
struct Word
{
    const char *text;
    Kind kind;
    Argument argument;
};

constexpr std::array updateWords{
    Word<Update>{"LOCKED", Update::Locked, Argument::None},
    Word<Update>{"UNLOCKED", Update::Unlocked, Argument::None},
    Word<Update>{"HOST", Update::Host, Argument::Name},
    Word<Update>{"OFFLINE", Update::Offline, Argument::None},
    Word<Update>{"CANNOTLOCK", Update::CannotLock, Argument::None},
    Word<Update>{"START", Update::Start, Argument::Flag},
    Word<Update>{"READY", Update::Ready, Argument::None},
    Word<Update>{"BACKGROUND", Update::Background, Argument::Name},
    Word<Update>{"PASSWORD", Update::Password, Argument::PanelStep},
    Word<Update>{"PAUSE", Update::Pause, Argument::Seconds},
    Word<Update>{"TIME", Update::Time, Argument::Text},
    Word<Update>{"PRICE", Update::Price, Argument::Text},
    Word<Update>{"LIMIT", Update::Limit, Argument::Text},
    Word<Update>{"SERVER", Update::Server, Argument::Presence},
    Word<Update>{"ROWS", Update::Rows, Argument::Rows},
    Word<Update>{"LOGOUTBUTTON", Update::LogoutButton, Argument::Flag},
    Word<Update>{"WEBLINK", Update::WebLink, Argument::Text},
    Word<Update>{"MESSAGE", Update::Message, Argument::Text},
    Word<Update>{"MESSAGEMORE", Update::MessageMore, Argument::Text},
    Word<Update>{"MESSAGESCLOSED", Update::MessagesClosed, Argument::None},
    Word<Update>{"CAFENAME", Update::CafeName, Argument::Text},
    Word<Update>{"LOOK", Update::Look, Argument::LookName},
    Word<Update>{"LOGO", Update::Logo, Argument::Name},
    Word<Update>{"REFUSED", Update::Refused, Argument::Name},
    Word<Update>{"RUN", Update::Run, Argument::Name},
    Word<Update>{"BROWSE", Update::Browse, Argument::Name},
    Word<Update>{"REBOOT", Update::Reboot, Argument::None},
    Word<Update>{"POWEROFF", Update::PowerOff, Argument::None},
    Word<Update>{"RELEASED", Update::Released, Argument::None},
};

constexpr std::array eventWords{
    Word<Event>{"START", Event::Start, Argument::None},
    Word<Event>{"PASSWORDKEY", Event::PasswordKey, Argument::None},
    Word<Event>{"PASSWORD", Event::Password, Argument::Text},
    Word<Event>{"LOGOUT", Event::Logout, Argument::None},
    Word<Event>{"OPEN", Event::Open, Argument::Name},
};

bool isOneOf(const QByteArray &value, std::initializer_list<const char *> choices)
{
    return std::any_of(choices.begin(), choices.end(), [&](const char *choice) { return value == choice; });
}

bool isDigits(const QByteArray &value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool fits(Argument argument, const QByteArray &value)
{
    if (value.size() > MaxArgumentSize)
        return false;
    switch (argument) {
    case Argument::None:
        return value.isEmpty();
    case Argument::Text:
        return true;
    case Argument::Name:
        return !value.isEmpty();
    case Argument::Flag:
        return isOneOf(value, {"0", "1"});
    case Argument::PanelStep:
        return isOneOf(value, {"open", "close", "reject"});
    case Argument::Seconds:
        return value == "end" || (!value.isEmpty() && value.size() <= 6 && isDigits(value));
    case Argument::Rows:
        return value.size() == 3 && std::all_of(value.begin(), value.end(), [](char c) { return c == '0' || c == '1'; });
    case Argument::Presence:
        return isOneOf(value, {"online", "offline"});
    case Argument::LookName:
        return isOneOf(value, {"classic", "modern", "modern-light"});
    }
    return false;
}

template<typename Kind, size_t Count>
std::optional<QByteArray> encodeWith(const std::array<Word<Kind>, Count> &words, Kind kind, const QByteArray &argument)
{
    const auto word = std::find_if(words.begin(), words.end(), [&](const Word<Kind> &w) { return w.kind == kind; });
    if (word == words.end() || !fits(word->argument, argument))
        return std::nullopt;
    QByteArray packet(word->text);
    if (word->argument != Argument::None)
        packet += ' ' + argument;
    return packet;
}

template<typename Kind, size_t Count>
std::optional<Message<Kind>> parseWith(const std::array<Word<Kind>, Count> &words, const QByteArray &packet)
{
    if (packet.size() > MaxPacketSize)
        return std::nullopt;
    const qsizetype space = packet.indexOf(' ');
    const QByteArray text = space < 0 ? packet : packet.left(space);
    for (const Word<Kind> &word : words) {
        if (text != word.text)
            continue;
        // A word that takes an argument always has its space, an empty text
        // included; one that takes none never has it.
        if ((word.argument == Argument::None) != (space < 0))
            return std::nullopt;
        const QByteArray argument = space < 0 ? QByteArray() : packet.mid(space + 1);
        if (!fits(word.argument, argument))
            return std::nullopt;
        return Message<Kind>{word.kind, argument};
    }
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> encode(Update kind, const QByteArray &argument)
{
    return encodeWith(updateWords, kind, argument);
}

std::optional<QByteArray> encode(Event kind, const QByteArray &argument)
{
    return encodeWith(eventWords, kind, argument);
}

std::optional<Message<Update>> parseUpdate(const QByteArray &packet)
{
    return parseWith(updateWords, packet);
}

std::optional<Message<Event>> parseEvent(const QByteArray &packet)
{
    return parseWith(eventWords, packet);
}

} // namespace ViewProtocol
