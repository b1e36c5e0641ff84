#pragma once

#include <string>

// What an owner asks of a saved desktop at a shell, before any supervising:
// orbin-guard --save-desktop NAME saves NAME's home as the desktop it is
// renewed to; --show-desktop [NAME] says what was saved and when (NAME by
// default the account RENEW_DESKTOP names). Each prints its answer or its
// error and returns the exit status.
int saveDesktopCommand(const std::string &account);
int showDesktopCommand(const std::string &account);
