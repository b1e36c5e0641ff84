/*
 * Builds and installs a LightDM configuration drop-in that names the auto-login account and, if
 * one is given, its session. write leaves the file alone when it already holds exactly the wanted
 * text, as a root-owned regular file with mode 0644; otherwise it writes a temporary file next to
 * it and renames it into place. remove treats a missing file as success.
 */
#include "root-guard/lightdmlogin.h"

#include "posix/descriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LightdmLogin {

std::string text(const std::string &account, const std::string &session)
{
    std::string text = "# Written by orbin-guard from CUSTOMER in /etc/orbin/guard.conf at every start;\n"
                       "# change that setting, not this file.\n"
                       "[Seat:*]\n"
                       "autologin-user=" + account + "\n"
                       // Orbin's greeter starts the session when the server opens one;
                       // LightDM never does by itself.
                       "autologin-user-timeout=86400\n";
    if (!session.empty())
        text += "autologin-session=" + session + "\n";
    return text;
}

namespace {
std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    // Examples: "/a/b.conf" gives "/a", while "/b.conf" and a path without a slash give "/".
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool holds(const std::string &path, const std::string &wanted)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string found;
    bool cut = false;
    // Reading only the wanted length and rejecting a cut read means a file with anything beyond
    // that text does not match.
    const bool read = readUpTo(fd, wanted.size(), found, &cut) && !cut;
    struct stat status;
    // Ownership, type and mode are checked as well, so a file with the right text but other rights
    // is rewritten.
    const bool ours = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0
                      && (status.st_mode & 07777) == 0644;
    ::close(fd);
    return read && ours && found == wanted;
}
} // namespace

bool write(const std::string &path, const std::string &account, const std::string &session, std::string &error)
{
    const std::string wanted = text(account, session);
    if (holds(path, wanted))
        return true;
    const std::string folder = folderOf(path);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // fchmod sets 0644 whatever the umask; fsync puts the content on disk before the rename makes
    // it the drop-in.
    const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, wanted.data(), wanted.size()) == ssize_t(wanted.size())
                         && ::fsync(fd) == 0;
    // errno is kept before close can change it, so the message reports the failed write.
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool remove(const std::string &path, std::string &error)
{
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
}

} // namespace LightdmLogin
