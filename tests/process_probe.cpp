// Tries, as whoever runs it, what a customer's program would try on the
// client: read its environment and attach to it as a debugger.
//     process_probe PID
// Prints "environ readable|denied" and "ptrace attached|denied".

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    const pid_t pid = pid_t(std::atoi(argv[1]));
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = open(path.c_str(), O_RDONLY);
    char byte;
    const bool readable = fd >= 0 && read(fd, &byte, 1) >= 0;
    if (fd >= 0)
        close(fd);
    std::printf("environ %s\n", readable ? "readable" : "denied");

    const bool attached = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
    if (attached)
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    std::printf("ptrace %s\n", attached ? "attached" : "denied");
    return 0;
}
