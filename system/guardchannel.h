#pragma once

#include "system/guardprotocol.h"

#include <memory>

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

private:
    bool send(const char *message);

    int m_descriptor;
};
