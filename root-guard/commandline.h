#pragma once

#include <cstdio>
#include <string>

// What orbin-guard is asked, from its arguments.
struct CommandLine
{
    enum class Task { Supervise, Help, Version, Status, SaveDesktop, ShowDesktop };
    Task task = Task::Supervise;

    // Supervising: the daemon's orders, the customer's sessions.
    std::string customer;
    std::string daemonSocket;
    std::string daemonUser;
    std::string program;
    bool powerActions = true;
    // --save-desktop NAME, --show-desktop [NAME].
    std::string desktopAccount;
};

inline constexpr const char *DefaultDaemonUser = "orbin";
inline constexpr const char *DefaultSessionProgram = "/usr/lib/orbin/orbin-session";

// The arguments read and the defaults filled in. False, with `error` (a line
// for standard error), when they do not make a task.
bool parseCommandLine(int argc, char *argv[], CommandLine &line, std::string &error);

// --help's text.
void printUsage(std::FILE *to);
