#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

// The line between the root guard and the client it starts.
//
// The guard makes a SOCK_SEQPACKET socket pair, keeps one end and hands the
// other to the client as an inherited descriptor, named by the environment
// variable ORBIN_GUARD_FD. Each packet is one message, client to guard only:
//
//     REPORT locked=1 grab=1     every tick (at least every second): alive,
//                                lock window shown, keyboard grab held
//     REBOOT                     the server ordered a restart of the machine
//     POWEROFF                   the server ordered a power-off
//     HOOK <command line>        run this shell command line as the desktop's
//                                user, in its session, after the ones before
//     OPEN <address>             open this web address in the desktop user's
//                                browser (one argument, never a shell line)
//     LINK up <host>             the link to the café server is up, to <host>
//     LINK down                  ... is down (searching, connecting)
//
// The client runs as a user of its own; what must run as the customer goes
// through the guard, which starts it in the customer's session and never
// waits for it. The guard reads the sender's process id that the kernel
// attaches to every packet (SCM_CREDENTIALS) and ignores packets from anyone
// but the client it started; anything it does not understand is ignored too.
namespace GuardProtocol {

inline constexpr const char *DescriptorVariable = "ORBIN_GUARD_FD";
// The descriptor number the guard gives the client.
inline constexpr int ClientDescriptor = 3;
// The longest command line or address a HOOK or OPEN carries; longer packets
// are not messages of this protocol.
inline constexpr int MaxArgumentSize = 8192;
inline constexpr int MaxMessageSize = MaxArgumentSize + 16;

struct Report
{
    bool locked = false;
    bool keyboardGrabbed = false;
};

enum class Request { Reboot, PowerOff };

struct Message
{
    enum class Kind { Report, Request, Hook, OpenLink, Link } kind = Kind::Report;
    Report report;
    Request request = Request::Reboot;
    std::string argument; // the command line of a HOOK, the address of an OPEN, a LINK's host
    bool linked = false;  // a LINK: up
};

inline const char *reportText(const Report &report)
{
    static constexpr const char *texts[2][2] = {
        {"REPORT locked=0 grab=0", "REPORT locked=0 grab=1"},
        {"REPORT locked=1 grab=0", "REPORT locked=1 grab=1"},
    };
    return texts[report.locked][report.keyboardGrabbed];
}

inline const char *requestText(Request request)
{
    return request == Request::Reboot ? "REBOOT" : "POWEROFF";
}

inline constexpr std::string_view HookPrefix = "HOOK ";
inline constexpr std::string_view OpenPrefix = "OPEN ";
inline constexpr std::string_view LinkUpPrefix = "LINK up ";
inline constexpr std::string_view LinkDownText = "LINK down";
// The longest host a LINK carries.
inline constexpr size_t MaxHostSize = 255;

// The packet for a LINK: down, or up to a host that is not empty, at most
// MaxHostSize bytes and only printable ASCII; nothing for any other host.
inline std::optional<std::string> linkText(bool up, std::string_view host)
{
    if (!up)
        return std::string(LinkDownText);
    if (host.empty() || host.size() > MaxHostSize
        || std::any_of(host.begin(), host.end(), [](char c) { return c <= ' ' || c > '~'; }))
        return std::nullopt;
    return std::string(LinkUpPrefix) + std::string(host);
}

// The packet for a HOOK or OPEN, or nothing when the argument is empty, too
// long or holds a NUL byte.
inline std::optional<std::string> argumentText(std::string_view prefix, std::string_view argument)
{
    if (argument.empty() || argument.size() > size_t(MaxArgumentSize)
        || argument.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string text(prefix);
    text += argument;
    return text;
}

// Exactly one of the messages above, or nothing.
inline std::optional<Message> parseMessage(std::string_view text)
{
    Message message;
    if (text == "REBOOT" || text == "POWEROFF") {
        message.kind = Message::Kind::Request;
        message.request = text == "REBOOT" ? Request::Reboot : Request::PowerOff;
        return message;
    }
    if (text == LinkDownText) {
        message.kind = Message::Kind::Link;
        return message;
    }
    if (text.substr(0, LinkUpPrefix.size()) == LinkUpPrefix) {
        const std::string_view host = text.substr(LinkUpPrefix.size());
        if (!linkText(true, host))
            return std::nullopt;
        message.kind = Message::Kind::Link;
        message.linked = true;
        message.argument = std::string(host);
        return message;
    }
    for (const auto &[prefix, kind] : {std::pair{HookPrefix, Message::Kind::Hook},
                                       std::pair{OpenPrefix, Message::Kind::OpenLink}}) {
        if (text.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view argument = text.substr(prefix.size());
        if (!argumentText(prefix, argument))
            return std::nullopt;
        message.kind = kind;
        message.argument = std::string(argument);
        return message;
    }
    constexpr std::string_view prefix = "REPORT locked=";
    // "REPORT locked=" digit " grab=" digit
    if (text.size() != prefix.size() + 8 || text.substr(0, prefix.size()) != prefix
        || text.substr(prefix.size() + 1, 6) != " grab=")
        return std::nullopt;
    const char locked = text[prefix.size()];
    const char grab = text[prefix.size() + 7];
    if ((locked != '0' && locked != '1') || (grab != '0' && grab != '1'))
        return std::nullopt;
    message.report = {locked == '1', grab == '1'};
    return message;
}

} // namespace GuardProtocol
