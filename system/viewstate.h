#pragma once

#include "core/configuration.h"

#include <QByteArray>

#include <array>
#include <cstddef>
#include <optional>
#include <variant>

// What a view shows, as the daemon decides it. The daemon keeps one of these;
// a view that connects is sent all of it that it draws, and then the fields
// the daemon sets, as they are set (viewprotocol.h states the coding).
struct ViewState
{
    // Every view.
    bool locked = true; // no session open
    Look look = Look::Classic;

    // The lock screen.
    QByteArray host; // the status line: the server's host; empty: offline
    bool cannotLock = false; // the notice that this desktop cannot be locked
    bool ready = false; // "Initialization ..." gone for good
    bool startOffered = false;
    QByteArray background; // the picture's file; empty: the built-in one
    QByteArray cafeName; // empty: none
    QByteArray logo; // the modern look's logo file; empty: none
    bool passwordPanel = false; // the attendant's password panel open
    int pauseSeconds = 0; // no password taken for that long yet; 0: no pause

    // The session window. Until the server's first values and orbin.ini's
    // link, the window shows its own.
    std::optional<QByteArray> time, price, limit;
    bool serverOffline = true; // the sign of a lost server in the link's place
    bool timeRow = true, priceRow = true, limitRow = true;
    bool logoutEnabled = true;
    std::optional<QByteArray> webLink; // the web link's caption

    bool operator==(const ViewState &) const = default;
};

// The record's fields: the one description of what it holds. The coding, the
// bounds and what each view is sent all come from this table; a new setting
// is a member above, a row here and the view code that draws it.
namespace ViewRecord {

// Which view draws a field.
enum Views : unsigned { LockView = 1, SessionView = 2, BothViews = LockView | SessionView };

using Member = std::variant<bool ViewState::*, int ViewState::*, Look ViewState::*, QByteArray ViewState::*,
                            std::optional<QByteArray> ViewState::*>;

struct Field
{
    const char *name;
    Member member;
    // A text's longest, in bytes; a count's highest value; 0 for the others.
    int bound;
    unsigned views;
};

// In the order a record lists them.
inline constexpr std::array table{
    Field{"locked", &ViewState::locked, 0, BothViews},
    Field{"look", &ViewState::look, 0, BothViews},
    Field{"host", &ViewState::host, 255, LockView},
    Field{"cannotlock", &ViewState::cannotLock, 0, LockView},
    Field{"ready", &ViewState::ready, 0, LockView},
    Field{"start", &ViewState::startOffered, 0, LockView},
    Field{"background", &ViewState::background, 1024, LockView},
    Field{"cafename", &ViewState::cafeName, 512, LockView},
    Field{"logo", &ViewState::logo, 1024, LockView},
    Field{"panel", &ViewState::passwordPanel, 0, LockView},
    Field{"pause", &ViewState::pauseSeconds, 999999, LockView},
    Field{"time", &ViewState::time, 512, SessionView},
    Field{"price", &ViewState::price, 512, SessionView},
    Field{"limit", &ViewState::limit, 512, SessionView},
    Field{"offline", &ViewState::serverOffline, 0, SessionView},
    Field{"timerow", &ViewState::timeRow, 0, SessionView},
    Field{"pricerow", &ViewState::priceRow, 0, SessionView},
    Field{"limitrow", &ViewState::limitRow, 0, SessionView},
    Field{"logout", &ViewState::logoutEnabled, 0, SessionView},
    Field{"weblink", &ViewState::webLink, 1024, SessionView},
};

inline constexpr int FieldCount = int(table.size());

// The row of a member; -1 for none (a member without a row is never sent).
template<typename T>
constexpr int indexOf(T ViewState::*member)
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (const auto *rowMember = std::get_if<T ViewState::*>(&table[i].member); rowMember && *rowMember == member)
            return int(i);
    }
    return -1;
}

template<typename T>
constexpr int bound(T ViewState::*member)
{
    return table[std::size_t(indexOf(member))].bound;
}

// Some of the table's fields.
class Fields
{
public:
    constexpr Fields() = default;

    template<typename... T>
    static constexpr Fields of(T ViewState::*...members)
    {
        Fields fields;
        (fields.add(indexOf(members)), ...);
        return fields;
    }
    static constexpr Fields all() { return Fields((1u << FieldCount) - 1); }
    // The fields those views draw.
    static constexpr Fields drawnBy(unsigned views)
    {
        Fields fields;
        for (int i = 0; i < FieldCount; ++i) {
            if (table[std::size_t(i)].views & views)
                fields.add(i);
        }
        return fields;
    }

    constexpr void add(int index)
    {
        if (index >= 0 && index < FieldCount)
            m_bits |= 1u << index;
    }
    constexpr bool contains(int index) const { return index >= 0 && index < FieldCount && (m_bits & (1u << index)); }
    template<typename T>
    constexpr bool contains(T ViewState::*member) const
    {
        return contains(indexOf(member));
    }
    constexpr bool isEmpty() const { return m_bits == 0; }
    constexpr Fields operator&(Fields other) const { return Fields(m_bits & other.m_bits); }
    constexpr Fields operator|(Fields other) const { return Fields(m_bits | other.m_bits); }
    constexpr bool operator==(const Fields &) const = default;

private:
    constexpr explicit Fields(unsigned bits) : m_bits(bits) {}

    unsigned m_bits = 0;
};

static_assert(FieldCount < 32, "Fields holds one bit a field");

} // namespace ViewRecord
