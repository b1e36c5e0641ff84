#pragma once

#include <string>

// Calls to the system's login manager (logind) over the system bus. Each call
// waits a few seconds at most and says whether logind accepted it; `error`
// then holds logind's or the bus's reason. The client uses these when it runs
// without a guard; the guard keeps a bus connection of its own and never
// waits for logind.
namespace Logind {

inline constexpr const char *Service = "org.freedesktop.login1";
inline constexpr const char *ManagerPath = "/org/freedesktop/login1";
inline constexpr const char *ManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char *NoSuchSessionError = "org.freedesktop.login1.NoSuchSession";
inline constexpr const char *NoSuchUserError = "org.freedesktop.login1.NoSuchUser";

enum class PowerAction { Reboot, PowerOff };

inline const char *powerActionMethod(PowerAction action)
{
    return action == PowerAction::Reboot ? "Reboot" : "PowerOff";
}

// Restarts or powers off the machine through logind: every service is shut
// down cleanly first. Never asks the user anything (polkit allows it to the
// active local session and to root).
bool requestPowerAction(PowerAction action, std::string &error);

} // namespace Logind
