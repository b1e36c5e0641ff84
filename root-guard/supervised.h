#pragma once

// What the guard keeps of each session it supervises; shared by the files
// of the Guard class alone.

#include "root-guard/guard.h"

#include <string>

namespace GuardSupervision {
enum class Phase {
    Waiting, // not ready for its session window yet
    Running, // as the daemon says: its session window while unlocked, its end once not
    Ending,  // being ended, until the source no longer lists it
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
    std::unique_ptr<StartedWindow> window;
    Phase phase = Phase::Waiting;
    qint64 adopted = 0;
    qint64 lastInspection = -1;
    qint64 lastStart = -1;
    // Answers to an earlier end (or none) are told apart by this.
    unsigned serial = 0;
    // The end, while Ending.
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
    // The daemon has had it unlocked; when it is ended for the daemon's
    // lock or absence (-1: not).
    bool used = false;
    qint64 logoutEnd = -1;
};
