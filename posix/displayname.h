#pragma once

#include <string_view>

// The number of a display on this machine, from its name: 0 for ":0",
// ":0.1" and "unix:0"; -1 for a display on another host ("host:0"), or a
// name that is no display's.
int localDisplayNumber(std::string_view display);
