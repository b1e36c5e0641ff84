#pragma once

// The names of the system's login manager (logind) on the system bus, which
// the guard calls on a bus connection of its own, never waiting for it.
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

} // namespace Logind
