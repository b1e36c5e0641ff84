#include "root-guard/clientlaunch.h"

#include "posix/processes.h"
#include "root-guard/xauthority.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {
bool fill(const passwd *entry, LaunchAccount &found, std::string &error)
{
    found = LaunchAccount();
    found.account = {entry->pw_name, entry->pw_dir ? entry->pw_dir : "/",
                     entry->pw_shell ? entry->pw_shell : ""};
    found.uid = entry->pw_uid;
    found.gid = entry->pw_gid;
    int count = 64;
    found.groups.resize(size_t(count));
    if (::getgrouplist(entry->pw_name, entry->pw_gid, found.groups.data(), &count) < 0) {
        found.groups.resize(size_t(count));
        if (::getgrouplist(entry->pw_name, entry->pw_gid, found.groups.data(), &count) < 0) {
            error = "the groups of " + found.account.name + " could not be listed";
            return false;
        }
    }
    found.groups.resize(size_t(std::max(count, 0)));
    return true;
}

// A file name for the session's id, which in the fixed mode is the display.
std::string folderName(const std::string &sessionId)
{
    std::string name = "session-";
    for (const char c : sessionId)
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    return name;
}

// A folder that is exactly what it should be: no link, owned as given,
// with that mode. Made when missing.
bool ownFolder(const std::string &path, uid_t uid, gid_t gid, mode_t mode, std::string &error)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool done = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
    if (!done)
        error = "cannot hand " + path + " over: " + std::strerror(errno);
    ::close(fd);
    return done;
}
} // namespace

bool removeClientFolder(const LaunchSettings &settings, const std::string &sessionId, std::string &error)
{
    const std::string path = settings.runtimeRoot + '/' + folderName(sessionId);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The client writes only its lock and nothing below a folder; whatever
    // is there is taken away one level deep, links as links.
    DIR *entries = ::fdopendir(fd);
    if (!entries) {
        error = "cannot list " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    bool done = true;
    while (const dirent *entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            error = "cannot remove " + path + '/' + name + ": " + std::strerror(errno);
            done = false;
        }
    }
    ::closedir(entries);
    if (done && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path + ": " + std::strerror(errno);
        done = false;
    }
    return done;
}

bool findLaunchAccount(uid_t uid, LaunchAccount &found, std::string &error)
{
    errno = 0;
    const passwd *entry = ::getpwuid(uid);
    if (!entry) {
        error = "no account for user " + std::to_string(uid);
        return false;
    }
    return fill(entry, found, error);
}

bool findLaunchAccount(const std::string &name, LaunchAccount &found, std::string &error)
{
    errno = 0;
    const passwd *entry = ::getpwnam(name.c_str());
    if (!entry) {
        error = "no user " + name;
        return false;
    }
    return fill(entry, found, error);
}

std::string desktopRuntimeFolder(uid_t uid)
{
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat folder;
    if (::lstat(runtime.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != uid)
        return {};
    return runtime;
}

std::vector<std::string> guardEnvironment()
{
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

bool prepareClientLaunch(const DesktopSession &session, const LaunchSettings &settings,
                         ClientLaunch &launch, std::string &error)
{
    if (session.uid == 0) {
        error = "the session is root's: no client is started there";
        return false;
    }
    LaunchAccount desktop;
    if (!findLaunchAccount(session.uid, desktop, error))
        return false;
    launch = ClientLaunch();
    launch.program = settings.program;
    if (settings.clientUser.empty()) {
        launch.userName = desktop.account.name;
        launch.uid = desktop.uid;
        launch.gid = desktop.gid;
        launch.groups = desktop.groups;
        launch.environment = customerEnvironment(desktop.account, session, desktopRuntimeFolder(session.uid),
                                                 guardEnvironment());
        return true;
    }

    LaunchAccount client;
    if (!findLaunchAccount(settings.clientUser, client, error))
        return false;
    if (client.uid == 0 || client.uid == session.uid) {
        error = "the client never runs as root or as the desktop's user (" + settings.clientUser + ")";
        return false;
    }
    launch.userName = client.account.name;
    launch.uid = client.uid;
    launch.gid = client.gid;
    launch.groups = client.groups;

    // A folder of the client's own for this session, in one only root may
    // write: no one else can plant, hold or read anything there (its
    // single-instance lock, its copy of the cookie).
    if (!ownFolder(settings.runtimeRoot, 0, 0, 0755, error))
        return false;
    const std::string runtime = settings.runtimeRoot + '/' + folderName(session.id);
    if (!ownFolder(runtime, client.uid, client.gid, 0700, error))
        return false;

    // The right to draw on the display: the desktop's cookie for it, copied.
    // A display that asks for none (or a cookie not there yet) leaves the
    // client without; it then tries the display as it is.
    std::string xauthority;
    std::string source = Processes::valueOf(session.environment, "XAUTHORITY").value_or("");
    if (source.empty())
        source = desktop.account.home + "/.Xauthority";
    const std::string display = session.xDisplay();
    const std::string copy = runtime + "/Xauthority";
    std::string cookieError;
    if (XAuthority::copyForDisplay(source, desktop.uid, display, copy, client.uid, client.gid, cookieError))
        xauthority = copy;
    else
        launch.notes.push_back("no X cookie for the client: " + cookieError);
    launch.environment = ownClientEnvironment(client.account, session, runtime, xauthority, guardEnvironment());
    // Without a cache of its own, every start would rebuild what a stale
    // system font cache lacks.
    struct stat cache;
    if (::lstat(settings.cacheFolder.c_str(), &cache) == 0 && S_ISDIR(cache.st_mode) && cache.st_uid == client.uid
        && (cache.st_mode & 07777) == 0700)
        launch.environment.push_back("XDG_CACHE_HOME=" + settings.cacheFolder);
    return true;
}
