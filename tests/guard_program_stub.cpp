// Stands in for the program that the guard starts: writes what it was given
// (user, folder, descriptors, environment, process session) to "report" in
// its folder, then "done", and waits to be killed.

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// The process environment as a null-terminated array, walked below to list every variable passed
// in.
extern char **environ;

int main()
{
    std::string text;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    // Only the real and effective IDs go into the report.
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    text += "uid " + std::to_string(ruid) + " " + std::to_string(euid) + "\n";
    text += "gid " + std::to_string(rgid) + " " + std::to_string(egid) + "\n";
    char folder[4096];
    text += std::string("folder ") + (getcwd(folder, sizeof folder) ? folder : "?") + "\n";

    std::vector<int> descriptors;
    // Listing /proc/self/fd shows every open descriptor; the dot entries and the descriptor of the
    // listing itself are skipped.
    if (DIR *fds = opendir("/proc/self/fd")) {
        const int own = dirfd(fds);
        while (dirent *entry = readdir(fds)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                descriptors.push_back(std::atoi(entry->d_name));
        }
        closedir(fds);
    }
    // Sorted, so the line is the same whatever order the directory yields.
    std::sort(descriptors.begin(), descriptors.end());
    text += "descriptors";
    for (int fd : descriptors)
        text += " " + std::to_string(fd);
    text += "\n";

    std::vector<std::string> variables;
    for (char **entry = environ; *entry; ++entry)
        variables.emplace_back(*entry);
    // Sorted for the same reason, so a test can compare the line as a whole.
    std::sort(variables.begin(), variables.end());
    text += "environment";
    for (const std::string &entry : variables)
        text += " " + entry;
    text += "\n";
    // getsid(0) equals the process's own ID only when it leads its session.
    text += getsid(0) == getpid() ? "session leader\n" : "not a session leader\n";

    const int report = open("report", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (report >= 0) {
        if (write(report, text.data(), text.size()) < 0) {
        }
        close(report);
    }
    // "done" is created only after the report is closed, so whoever sees it can read the whole
    // report.
    close(open("done", O_WRONLY | O_CREAT, 0644));
    // Sleeps until a signal arrives, keeping the process alive for the guard to kill.
    pause();
    return 0;
}
