/*
 * Reads the guard's settings file of NAME=VALUE lines into GuardSettings: CUSTOMER (an account and
 * an optional session name), RENEW_DESKTOP and DESKTOP_SIZE. A missing file leaves the defaults
 * and succeeds. A file that is not a regular file of root's, writable by root alone and at most 64
 * KiB, is refused whole. Bad or unknown lines are skipped with a note naming the path and line.
 * Afterwards an empty CUSTOMER takes RENEW_DESKTOP's value, and a RENEW_DESKTOP that disagrees
 * with CUSTOMER is dropped.
 */
#include "account/guardsettings.h"

#include "account/desktoprenewal.h"
#include "posix/descriptor.h"
#include "posix/splittext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t FileLimit = 64 * 1024;

std::string trimmed(const std::string &text)
{
    // Strips blanks, tabs and carriage returns from both ends, so lines ending in CRLF parse; an
    // all-blank line becomes empty.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}
} // namespace

bool readGuardSettings(const std::string &path, GuardSettings &settings, std::vector<std::string> &notes,
                       std::string &error)
{
    // Reset first, so every return leaves either the defaults or this file's values; `notes` is
    // only appended to.
    settings = GuardSettings();
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO from blocking the open; the fstat
    // below then rejects anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0
        || (status.st_mode & (S_IWGRP | S_IWOTH)) || status.st_size > off_t(FileLimit)) {
        ::close(fd);
        error = path + " is not a file of root's that only root may write (at most 64 KiB); not read";
        return false;
    }
    std::string text;
    // The read is bounded by the same limit, in case the file grew after the size check.
    const bool read = readUpTo(fd, FileLimit, text);
    ::close(fd);
    if (!read) {
        error = path + ": " + std::strerror(errno);
        return false;
    }

    int number = 0;
    for (const std::string &raw : splitText(text, "\n")) {
        const std::string line = trimmed(raw);
        // Counts every line, blank and comment lines included, so the notes give the line number
        // as an editor shows it.
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = path + " line " + std::to_string(number) + ": ";
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            notes.push_back(where + "not NAME=VALUE; skipped");
            continue;
        }
        const std::string name = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (name == "CUSTOMER") {
            const std::vector<std::string> words = splitText(value, " \t");
            // Empty words from runs of blanks are dropped: "kiosk  xfce" yields named = {kiosk,
            // xfce}.
            std::vector<std::string> named;
            for (const std::string &word : words)
                if (!word.empty())
                    named.push_back(word);
            const auto plain = [](const std::string &word) {
                return !word.empty() && word.size() <= 64 && word[0] != '-'
                       && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")
                              == std::string::npos;
            };
            // Only one or two plain words pass, each at most 64 characters and not starting with
            // '-'. A later CUSTOMER line replaces an earlier one, and a single word clears the
            // session.
            if (named.empty() || named.size() > 2 || !plain(named[0]) || (named.size() == 2 && !plain(named[1]))) {
                notes.push_back(where + "CUSTOMER is an account's name and, after a space, a session's name "
                                        "(letters, digits, '.', '_', '-'); skipped");
                continue;
            }
            settings.customer = named[0];
            settings.customerSession = named.size() == 2 ? named[1] : std::string();
        } else if (name == "RENEW_DESKTOP") {
            settings.renewDesktop = value;
        } else if (name == "DESKTOP_SIZE") {
            uint64_t bytes = 0;
            // A rejected size leaves desktopSize at the default set by the reset above.
            if (DesktopRenewal::parseSize(value, bytes))
                settings.desktopSize = bytes;
            else
                notes.push_back(where + "DESKTOP_SIZE is a size of at least 16M, as 512M or 2G; kept at the default");
        } else {
            notes.push_back(where + "no setting " + name + "; skipped");
        }
    }
    // One customer account: the renewed desktop is that account's. A file
    // that names only the renewed desktop (as the first releases wrote it)
    // names the customer account with it.
    if (settings.customer.empty())
        settings.customer = settings.renewDesktop;
    // With CUSTOMER=kiosk and RENEW_DESKTOP=shop, a note is added and no desktop is renewed;
    // RENEW_DESKTOP=kiosk alone sets both fields.
    if (!settings.customer.empty() && !settings.renewDesktop.empty() && settings.renewDesktop != settings.customer) {
        notes.push_back(path + ": RENEW_DESKTOP names " + settings.renewDesktop + ", not the CUSTOMER account "
                        + settings.customer + "; no desktop is renewed");
        settings.renewDesktop.clear();
    }
    return true;
}
