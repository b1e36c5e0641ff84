/*
 * Encodes and decodes the text packets between the daemon and its views: the STATE record of
 * chosen fields, shown messages, and the fixed words of orders and events. A STATE packet is
 * "STATE" followed by " name=value" items in ViewRecord::table's order. Values are written and
 * read by type through std::visit over member pointers, and texts use percent escapes so that no
 * space, control byte or '%' appears raw. Reading is strict, with one accepted spelling per value,
 * and parseState starts from the shown state and overwrites only the fields the packet names.
 */
#include "system/viewprotocol.h"

#include <QByteArrayView>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ViewProtocol {
namespace {

// The record.

constexpr QByteArrayView StateWord = "STATE";

// A space would end an item, so it is escaped along with every control byte, DEL and the '%'
// itself: a space becomes "%20" and '%' becomes "%25".
constexpr bool isEscaped(unsigned char byte)
{
    return byte <= 0x20 || byte == 0x7f || byte == '%';
}

// Counts the decimal digits of a non-negative value: 0 gives 1, and 9999 gives 4. It sizes the
// longest written count and also caps how many digits readCount accepts.
constexpr int digitsOf(int value)
{
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Must be at least the longest name lookName gives, or longestRecord undercounts and the
// static_assert stops guarding the packet size.
constexpr int LongestLookName = 12; // "modern-light"

// The longest a value of the field can be written, from its bound.
constexpr int longestValue(const ViewRecord::Field &field)
{
    // A bound means the highest value for an int and the most bytes for a text. The last branch
    // covers plain and optional texts alike, at three written bytes per byte: a bound of 100 gives
    // 300.
    return std::visit(
        [&field](auto member) -> int {
            using Value = std::remove_cvref_t<decltype(std::declval<ViewState>().*member)>;
            if constexpr (std::is_same_v<Value, bool>)
                return 1;
            else if constexpr (std::is_same_v<Value, int>)
                return digitsOf(field.bound);
            else if constexpr (std::is_same_v<Value, Look>)
                return LongestLookName;
            else
                return 3 * field.bound; // every byte escaped
        },
        field.member);
}

// Each field adds a space, its name, '=' and its longest value. A field "x" with an int bound of
// 999 adds 1+1+1+3 = 6 bytes to the five of "STATE".
constexpr int longestRecord()
{
    int size = int(StateWord.size());
    for (const ViewRecord::Field &field : ViewRecord::table)
        size += 1 + int(std::string_view(field.name).size()) + 1 + longestValue(field);
    return size;
}

// The whole record, every text at its longest and every byte of it escaped,
// goes in one packet: a field whose bound would break that does not build.
static_assert(longestRecord() <= MaxPacketSize);

// Writes upper-case hex only, matching hexDigit, so a newline (0x0A) always becomes "%0A".
void writeText(const QByteArray &text, QByteArray &out)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isEscaped(byte)) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower case too: one way to write each byte
}

// Each byte written one way only, so that a record reads back as it went.
std::optional<QByteArray> readText(QByteArrayView value, int bound)
{
    QByteArray text;
    // The reservation is capped at the bound because decoding never yields more bytes than the
    // bound allows.
    text.reserve(std::min<qsizetype>(value.size(), bound));
    for (qsizetype i = 0; i < value.size(); ++i) {
        auto byte = static_cast<unsigned char>(value[i]);
        if (byte == '%') {
            // A '%' needs two more bytes after it: "ab%4" is refused here.
            if (i + 2 >= value.size())
                return std::nullopt;
            const int high = hexDigit(value[i + 1]);
            const int low = hexDigit(value[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            byte = static_cast<unsigned char>(high * 16 + low);
            // Escaping a byte that needs none, such as "%41" for 'A', is refused, just as a raw
            // byte that must be escaped is refused below; this keeps one spelling per text.
            if (!isEscaped(byte))
                return std::nullopt;
            i += 2;
        } else if (isEscaped(byte)) {
            return std::nullopt;
        }
        // The bound counts decoded bytes and is checked before each append: with a bound of 2,
        // "%20%20" passes and "%20%20%20" fails.
        if (text.size() >= bound)
            return std::nullopt;
        text += char(byte);
    }
    return text;
}

std::optional<int> readCount(QByteArrayView value, int bound)
{
    // Rejects an empty value, more digits than the bound has, and leading zeros, while "0" alone
    // passes. With a bound of 500, "07" and "1000" fail here and "600" fails below. The length cap
    // keeps the count from overflowing int.
    if (value.isEmpty() || value.size() > digitsOf(bound) || (value.size() > 1 && value[0] == '0'))
        return std::nullopt;
    int count = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        count = count * 10 + (c - '0');
    }
    if (count > bound)
        return std::nullopt;
    return count;
}

// One field's value written, or false when it is out of its bound; an
// absent value writes nothing.
bool writeField(const ViewRecord::Field &field, const ViewState &state, QByteArray &out)
{
    return std::visit(
        [&](auto member) -> bool {
            const auto &value = state.*member;
            using Value = std::remove_cvref_t<decltype(value)>;
            auto start = [&] {
                out += ' ';
                out += field.name;
                out += '=';
            };
            if constexpr (std::is_same_v<Value, bool>) {
                start();
                out += value ? '1' : '0';
            } else if constexpr (std::is_same_v<Value, int>) {
                // An int outside 0 to bound, or a text longer than its bound, fails the whole
                // encode rather than being clipped.
                if (value < 0 || value > field.bound)
                    return false;
                start();
                out += QByteArray::number(value);
            } else if constexpr (std::is_same_v<Value, Look>) {
                start();
                out += lookName(value);
            } else if constexpr (std::is_same_v<Value, QByteArray>) {
                if (value.size() > field.bound)
                    return false;
                start();
                writeText(value, out);
            } else {
                // An empty optional writes no item at all, so a reader keeps whatever value it
                // already shows for that field.
                if (!value)
                    return true;
                if (value->size() > field.bound)
                    return false;
                start();
                writeText(*value, out);
            }
            return true;
        },
        field.member);
}

bool readField(const ViewRecord::Field &field, QByteArrayView text, ViewState &state)
{
    return std::visit(
        [&](auto member) -> bool {
            auto &value = state.*member;
            using Value = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, bool>) {
                if (text != "0" && text != "1")
                    return false;
                value = text == "1";
            } else if constexpr (std::is_same_v<Value, int>) {
                const std::optional<int> count = readCount(text, field.bound);
                if (!count)
                    return false;
                value = *count;
            } else if constexpr (std::is_same_v<Value, Look>) {
                // Whatever lookFrom accepts, the text must equal the name lookName writes for the
                // result, so only the written spelling reads back.
                const std::optional<Look> look = lookFrom(text.toByteArray());
                if (!look || QByteArrayView(lookName(*look)) != text)
                    return false;
                value = *look;
            } else {
                // Covers plain and optional text fields alike; a text that is read fills an
                // optional one.
                std::optional<QByteArray> read = readText(text, field.bound);
                if (!read)
                    return false;
                value = std::move(*read);
            }
            return true;
        },
        field.member);
}

std::optional<StateChange> parseState(QByteArrayView fieldsText, const ViewState &shown)
{
    // Starts as a copy of the shown state with no field marked, so unnamed fields keep their shown
    // values.
    StateChange change{{}, shown};
    std::size_t next = 0; // the table's order, each field once
    // The loop runs through from == size, so a trailing space leaves an empty last item that has
    // no '=' and refuses the packet: "a=1 " fails, as does an empty field list.
    for (qsizetype from = 0; from <= fieldsText.size();) {
        qsizetype end = fieldsText.indexOf(' ', from);
        if (end < 0)
            end = fieldsText.size();
        const QByteArrayView item = fieldsText.sliced(from, end - from);
        from = end + 1;
        const qsizetype equals = item.indexOf('=');
        // Zero means an empty name, and -1 means no '=' at all.
        if (equals <= 0)
            return std::nullopt;
        const QByteArrayView name = item.first(equals);
        // The cursor only moves forward, so a repeated or out-of-order name is never found. With
        // table [a, b], "b=1 a=1" matches b, leaves next at 2, and refuses a.
        while (next < ViewRecord::table.size() && name != ViewRecord::table[next].name)
            ++next;
        if (next == ViewRecord::table.size() || !readField(ViewRecord::table[next], item.sliced(equals + 1), change.state))
            return std::nullopt;
        change.fields.add(int(next));
        ++next;
    }
    if (change.fields.isEmpty())
        return std::nullopt;
    return change;
}

// The events, and the guard's and the views' words.

constexpr QByteArrayView MessageWord = "MESSAGE";
constexpr QByteArrayView NewWindow = "new";
constexpr QByteArrayView Newest = "newest";
constexpr QByteArrayView MessagesClosedWord = "MESSAGESCLOSED";
constexpr QByteArrayView WrongPasswordWord = "WRONGPASSWORD";
constexpr QByteArrayView RefusedWord = "REFUSED";

// What may follow a word.
enum class Argument {
    None, // the word alone
    Text, // any bytes, empty too
    Name, // at least one byte
};

template<typename Kind>
struct Word
{
    const char *text;
    Kind kind;
    Argument argument;
};

// Each kind appears once in each table, so the find_if in encodeWith picks the one word for that
// kind.
constexpr std::array orderWords{
    Word<Order>{"LOCKED", Order::Locked, Argument::None},
    Word<Order>{"UNLOCKED", Order::Unlocked, Argument::None},
    Word<Order>{"RELEASED", Order::Released, Argument::None},
    Word<Order>{"RUN", Order::Run, Argument::Name},
    Word<Order>{"BROWSE", Order::Browse, Argument::Name},
    Word<Order>{"REBOOT", Order::Reboot, Argument::None},
    Word<Order>{"POWEROFF", Order::PowerOff, Argument::None},
    Word<Order>{"REFUSED", Order::Refused, Argument::Name},
};

constexpr std::array eventWords{
    Word<Event>{"START", Event::Start, Argument::None},
    Word<Event>{"PASSWORDKEY", Event::PasswordKey, Argument::None},
    Word<Event>{"PASSWORD", Event::Password, Argument::Text},
    Word<Event>{"LOGOUT", Event::Logout, Argument::None},
    Word<Event>{"OPEN", Event::Open, Argument::Name},
};

// The size cap holds for every kind of argument; the final return is reached only by a value
// outside the enumerators.
bool fits(Argument argument, QByteArrayView value)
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
    }
    return false;
}

template<typename Kind, size_t Count>
std::optional<QByteArray> encodeWith(const std::array<Word<Kind>, Count> &words, Kind kind, const QByteArray &argument)
{
    // A kind missing from the table, or an argument that does not fit, gives no packet. Run with
    // "xterm" gives "RUN xterm".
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
    // The word ends at the first space, and everything after that space, further spaces included,
    // is the argument: "RUN a b" gives RUN with "a b". "PASSWORD " gives an empty Text argument,
    // which is accepted.
    const QByteArrayView text = space < 0 ? QByteArrayView(packet) : QByteArrayView(packet).first(space);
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

// The argument after `word` and its space, when the packet is that.
std::optional<QByteArrayView> argumentOf(QByteArrayView packet, QByteArrayView word)
{
    // Needs the word, a space and any rest: "STATE" and "STATEX" fail, while "STATE " passes with
    // an empty rest.
    if (packet.size() <= word.size() || !packet.startsWith(word) || packet[word.size()] != ' ')
        return std::nullopt;
    return packet.sliced(word.size() + 1);
}

} // namespace

std::optional<QByteArray> encodeState(const ViewState &state, ViewRecord::Fields fields)
{
    // Fields are written in table order whatever order the set holds. A packet holding only the
    // word, because no requested field wrote anything, gives no packet.
    QByteArray packet = StateWord.toByteArray();
    for (int i = 0; i < ViewRecord::FieldCount; ++i) {
        if (fields.contains(i) && !writeField(ViewRecord::table[std::size_t(i)], state, packet))
            return std::nullopt;
    }
    if (packet.size() == StateWord.size())
        return std::nullopt;
    return packet;
}

std::optional<QByteArray> encode(const ToView &message)
{
    if (const auto *change = std::get_if<StateChange>(&message))
        return encodeState(change->state, change->fields);
    if (const auto *shown = std::get_if<ShownMessage>(&message)) {
        if (shown->text.size() > MaxArgumentSize)
            return std::nullopt;
        // The text goes unescaped and may hold spaces; only its own size is checked against
        // MaxArgumentSize.
        return MessageWord.toByteArray() + ' '
               + (shown->placement == Placement::NewWindow ? NewWindow : Newest).toByteArray() + ' ' + shown->text;
    }
    if (std::holds_alternative<MessagesClosed>(message))
        return MessagesClosedWord.toByteArray();
    if (std::holds_alternative<WrongPassword>(message))
        return WrongPasswordWord.toByteArray();
    // A message of none of the kinds above is read as Refused, whose reason must be non-empty.
    const QByteArray &reason = std::get<Refused>(message).reason;
    if (reason.isEmpty() || reason.size() > MaxArgumentSize)
        return std::nullopt;
    return RefusedWord.toByteArray() + ' ' + reason;
}

std::optional<ToView> parseToView(const QByteArray &packet, const ViewState &shown)
{
    // An oversize packet is refused before any word is looked at.
    if (packet.size() > MaxPacketSize)
        return std::nullopt;
    if (const auto fields = argumentOf(packet, StateWord))
        return parseState(*fields, shown);
    if (const auto placed = argumentOf(packet, MessageWord)) {
        // "new" is tried first, but argumentOf demands a space right after the word, so "MESSAGE
        // newest x" does not match "new" and falls through to Newest with the text "x".
        for (const Placement placement : {Placement::NewWindow, Placement::Newest}) {
            const auto text = argumentOf(*placed, placement == Placement::NewWindow ? NewWindow : Newest);
            if (text && text->size() <= MaxArgumentSize)
                return ShownMessage{placement, text->toByteArray()};
        }
        return std::nullopt;
    }
    if (QByteArrayView(packet) == MessagesClosedWord)
        return MessagesClosed{};
    if (QByteArrayView(packet) == WrongPasswordWord)
        return WrongPassword{};
    // A bare "REFUSED" or "REFUSED " carries no reason and is refused.
    if (const auto reason = argumentOf(packet, RefusedWord); reason && !reason->isEmpty())
        return Refused{reason->toByteArray()};
    return std::nullopt;
}

std::optional<QByteArray> encode(Order kind, const QByteArray &argument)
{
    return encodeWith(orderWords, kind, argument);
}

std::optional<QByteArray> encode(Event kind, const QByteArray &argument)
{
    return encodeWith(eventWords, kind, argument);
}

std::optional<Message<Order>> parseOrder(const QByteArray &packet)
{
    return parseWith(orderWords, packet);
}

std::optional<Message<Event>> parseEvent(const QByteArray &packet)
{
    return parseWith(eventWords, packet);
}

} // namespace ViewProtocol
