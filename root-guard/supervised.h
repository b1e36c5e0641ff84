#pragma once

// What the guard keeps of each session it supervises; shared by the files
// of the Guard class alone.

#include "root-guard/guard.h"

#include <string>

namespace GuardSupervision {
enum class Phase {
    Waiting,     // not ready for a client yet
    Running,     // has a client, or gets one on the tick the start interval allows
    NoClient,    // the client ended with status 0, or none may run there
    KillingUser, // fixed display: every process of the user is being killed
    Ending,      // being ended: keeps a locked client until the source no longer lists it
};

// Where an end of a session or a user stands.
enum class Ask { NotYet, Waiting, Failed, Accepted, Skipped };

inline std::string describe(const DesktopSession &session)
{
    return "session " + session.id + (session.display.empty() ? "" : " (display " + session.display + ")");
}

inline std::string seconds(qint64 milliseconds)
{
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                    : std::to_string(milliseconds) + " ms";
}

} // namespace GuardSupervision

struct Guard::Supervised
{
    using Phase = GuardSupervision::Phase;
    using Ask = GuardSupervision::Ask;

    DesktopSession session;
    std::unique_ptr<StartedClient> client;
    GuardRules rules;
    Phase phase = Phase::Waiting;
    qint64 adopted = 0;
    qint64 lastInspection = -1;
    qint64 lastStart = -1;
    // The running client has told it is locked.
    bool lockReported = false;
    // Answers to an earlier end (or none) are told apart by this.
    unsigned serial = 0;
    // The end, while Ending (or KillingUser).
    qint64 endSince = -1;
    int attempts = 0;
    Ask sessionEnd = Ask::NotYet;
    qint64 nextSessionAsk = 0;
    Ask userEnd = Ask::NotYet;
    qint64 nextUserAsk = 0;
    qint64 nextKill = -1;
    int kills = 0;
    bool userManagerKilled = false;
    // No longer listed: kept only until its user's end is settled.
    bool gone = false;
    // A session of the account whose desktop is renewed: a customer has had
    // it unlocked; the running client has reported it unlocked; when it is
    // ended as logged out (-1: not).
    bool used = false;
    bool clientUnlocked = false;
    qint64 logoutEnd = -1;
    // What the running client said last: locked, and its link to the server.
    bool locked = false;
    bool linked = false;
    std::string server;
};
