#pragma once

#include <string>

// The display manager's part of CUSTOMER: the account that Orbin's greeter
// logs in without a password (LightDM's auto-login authentication, which
// needs the account named), the session it starts, and no login by LightDM
// itself (the greeter cancels the timer at its start; the guard ends any
// session of the customer's that the daemon did not open). A drop-in of its
// own, written whole (a temporary file renamed into place) and removed when
// CUSTOMER is unset or the package goes.
namespace LightdmLogin {

inline constexpr const char *DefaultPath = "/etc/lightdm/lightdm.conf.d/60-orbin-customer.conf";

// The drop-in's text; `session` may be empty (LightDM's default).
std::string text(const std::string &account, const std::string &session);

// Writes the drop-in at `path` (making its folder, root's, 0755), unless it
// holds that text already. False, with `error`, when it could not.
bool write(const std::string &path, const std::string &account, const std::string &session, std::string &error);

// Removes it; true when there is none now.
bool remove(const std::string &path, std::string &error);

} // namespace LightdmLogin
