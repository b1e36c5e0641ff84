#pragma once

#include "system/logind.h"

#include <sys/types.h>

#include <functional>
#include <string>

// What the guard asks logind. No call waits for logind: each one's answer
// comes later, from the event loop (a refusal, a time-out and a lost bus are
// answers too).
class LogindCalls
{
public:
    struct Answer
    {
        bool accepted = false;
        std::string errorName; // the bus error's name, when logind sent one
        std::string error;     // why not, for the journal
    };
    using Done = std::function<void(const Answer &answer)>;

    virtual ~LogindCalls() = default;
    // Ends a session and every process in it.
    virtual void terminateSession(const std::string &sessionId, Done done) = 0;
    // Ends every session of the user and the user's own service manager with
    // everything it started.
    virtual void terminateUser(uid_t uid, Done done) = 0;
    virtual void powerAction(Logind::PowerAction action, Done done) = 0;
};
