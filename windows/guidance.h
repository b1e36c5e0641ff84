#pragma once

#include <QString>

// What the lock screen tells a customer to do now, from what the PC knows.
enum class Guidance {
    NoLink,          // the PC has no link to the café's server
    AskAtCounter,    // linked; the counter opens sessions
    PressStart,      // the Start button is offered
    SessionStarting, // a session is open and the customer's desktop starting
    OutOfOrder,      // the PC refused the last session
};

struct LockState
{
    bool linked = false;
    bool startOffered = false;
    bool sessionStarting = false;
    bool outOfOrder = false;
};

Guidance guidanceFor(const LockState &state);

// The line the lock screen shows, in the language of the installed
// translations; `startCaption` is the Start button's own caption, named in it.
QString guidanceText(Guidance guidance, const QString &startCaption);
