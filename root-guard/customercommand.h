#pragma once

#include <string>

// What the daemon orders run as the customer: a session event's command line
// (run with the system shell) or the web link (opened with the desktop's
// opener, as one argument, never a shell line).
struct CustomerCommand
{
    enum class Kind { CommandLine, WebLink };
    Kind kind = Kind::CommandLine;
    std::string argument;
};
