#pragma once

#include "guard/desktopsessions.h"
#include "system/guardprotocol.h"

#include <sys/types.h>

#include <string>

// Runs what the client asks to run as the customer: the configured command
// lines of session events (HOOK) and the session window's web link (OPEN).
// They run as the session's user, in that session's environment, one after
// another per session in the order asked, and the guard never waits for
// them.
class HookRunner
{
public:
    HookRunner() = default;
    HookRunner(const HookRunner &) = delete;
    HookRunner &operator=(const HookRunner &) = delete;

    // Queues a HOOK or OPEN message for the session; anything else is ignored.
    void run(const DesktopSession &session, const GuardProtocol::Message &message);
    // A child was reaped: true when it was one of the runner's.
    bool childExited(pid_t pid, int status);
    // The session has gone: what is still queued for it is dropped.
    void sessionGone(const std::string &sessionId);
};
