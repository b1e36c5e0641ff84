#pragma once

#include <string>

// Calls to the system's login manager (logind) over the system bus. Each call
// waits a few seconds at most and says whether logind accepted it; `error`
// then holds logind's or the bus's reason.
namespace Logind {

enum class PowerAction { Reboot, PowerOff };

// Restarts or powers off the machine through logind: every service is shut
// down cleanly first. Never asks the user anything (polkit allows it to the
// active local session and to root).
bool requestPowerAction(PowerAction action, std::string &error);

// Ends a desktop session and every process in it.
bool terminateSession(const std::string &sessionId, std::string &error);

} // namespace Logind
