/*
 * Maps a command word to a Server::Command by a linear scan over a fixed table.
 */
#include "link/dispatcher.h"

#include <array>
#include <utility>

std::optional<Server::Command> dispatchCommand(const QByteArray &word)
{
    using Server::Command;
    // The array size must match the fifteen entries listed.
    static const std::array<std::pair<QByteArrayView, Command>, 15> words{{
        {"LOGIN", Command::Login},       {"LOGOUT", Command::Logout},
        {"PAY", Command::Pay},           {"ONLOGIN", Command::OnLogin},
        {"ONLOGOUT", Command::OnLogout}, {"ONUNDO", Command::OnUndo},
        {"ONPAY", Command::OnPay},       {"TIME", Command::Time},
        {"LIMIT", Command::Limit},       {"PRICE", Command::Price},
        {"REBOOT", Command::Reboot},     {"SHUTDOWN", Command::Shutdown},
        {"KILL", Command::Kill},         {"MESSAGE", Command::Message},
        {"PASSWORD", Command::Password},
    }};
    for (const auto &[name, command] : words) {
        // Exact, case-sensitive comparison: "login" or "LOGIN " finds nothing.
        if (word == name)
            return command;
    }
    // An unknown word gives no command, leaving the reaction to the caller.
    return std::nullopt;
}
