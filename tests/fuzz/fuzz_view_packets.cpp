// Packets from any local account on the daemon's socket, and from the daemon
// to a view or the guard: whatever arrives, a packet taken as a message is
// exactly what encoding that message gives, and what it holds is within the
// protocol's bounds.

#include "system/viewprotocol.h"

#include <cstddef>
#include <cstdint>

namespace {
template<typename Parsed>
void check(const QByteArray &packet, const Parsed &message)
{
    if (!message)
        return;
    const auto again = ViewProtocol::encode(message->kind, message->argument);
    if (!again || *again != packet || message->argument.size() > ViewProtocol::MaxArgumentSize)
        __builtin_trap();
}

// Every text of the record within its field's bound.
bool withinBounds(const ViewState &state)
{
    for (const ViewRecord::Field &field : ViewRecord::table) {
        const bool fits = std::visit(
            [&](auto member) {
                const auto &value = state.*member;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, QByteArray>)
                    return value.size() <= field.bound;
                else if constexpr (std::is_same_v<Value, std::optional<QByteArray>>)
                    return !value || value->size() <= field.bound;
                else if constexpr (std::is_same_v<Value, int>)
                    return value >= 0 && value <= field.bound;
                else
                    return true;
            },
            field.member);
        if (!fits)
            return false;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char *>(data), qsizetype(size));
    check(packet, ViewProtocol::parseEvent(packet));
    check(packet, ViewProtocol::parseOrder(packet));
    if (const auto message = ViewProtocol::parseToView(packet)) {
        const auto again = ViewProtocol::encode(*message);
        const auto *change = std::get_if<ViewProtocol::StateChange>(&*message);
        if (!again || *again != packet || (change && !withinBounds(change->state)))
            __builtin_trap();
    }
    return 0;
}
