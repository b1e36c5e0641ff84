#pragma once

#include <cstdio>
#include <string>

// What orbin-guard is asked, from its arguments.
struct CommandLine
{
    enum class Task { Supervise, Help, Version, Status, SaveDesktop, ShowDesktop };
    Task task = Task::Supervise;

    // Supervising as the service: the daemon's orders, the customer's sessions.
    std::string customer;
    std::string daemonSocket;
    std::string daemonUser;
    // Supervising one display by hand: its account, and the client's.
    std::string display;
    std::string user;
    std::string clientUser;
    bool clientUserGiven = false;
    bool clientAsDesktopUser = false;
    // Either way.
    std::string program;
    bool powerActions = true;
    // --save-desktop NAME, --show-desktop [NAME].
    std::string desktopAccount;

    bool withDaemon() const { return display.empty(); }
};

inline constexpr const char *DefaultProgram = "/usr/lib/orbin/orbin";
inline constexpr const char *DefaultClientUser = "orbin";
inline constexpr const char *DefaultSessionProgram = "/usr/lib/orbin/orbin-session";

// The arguments read, the defaults filled in and checked against each other.
// False, with `error` (a line for standard error), when they do not make a
// task.
bool parseCommandLine(int argc, char *argv[], CommandLine &line, std::string &error);

// --help's text.
void printUsage(std::FILE *to);
