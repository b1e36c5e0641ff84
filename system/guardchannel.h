#pragma once

#include "system/guardprotocol.h"

#include <memory>
#include <string_view>

// The client's end of the line to the guard that started it (see
// guardprotocol.h). Without a guard there is no channel, and the client runs
// on its own as before.
class GuardChannel
{
public:
    // Takes over the descriptor that ORBIN_GUARD_FD names when it is a packet
    // socket, marks it close-on-exec (shell commands never inherit it) and
    // removes the variable; null when there is none.
    static std::unique_ptr<GuardChannel> fromEnvironment();

    explicit GuardChannel(int descriptor);
    ~GuardChannel();
    GuardChannel(const GuardChannel &) = delete;
    GuardChannel &operator=(const GuardChannel &) = delete;

    // False once the guard has gone: nothing is sent after that.
    bool isOpen() const { return m_descriptor >= 0; }
    bool report(const GuardProtocol::Report &report);
    bool request(GuardProtocol::Request request);
    // A HOOK or OPEN for the guard to carry out as the desktop's user. False
    // when it was not sent: an argument that is empty, longer than
    // GuardProtocol::MaxArgumentSize or holds a NUL byte (the channel stays
    // open), a guard that reads nothing now, or a guard that has gone.
    bool hook(std::string_view commandLine);
    bool openLink(std::string_view address);
    // The state of the link to the café server, for the guard's status: up
    // to `host`, or down. A host the protocol cannot carry is told as "?".
    bool link(bool up, std::string_view host);

private:
    bool send(std::string_view message);

    int m_descriptor;
};
