/*
 * Builds the environment for what runs as the session's user by merging three sources into one map
 * keyed by name. The guard's entries go in first, the session's next and the fixed account and
 * session entries last, so a later source replaces an earlier entry of the same name; walking the
 * map gives a result sorted by name.
 */
#include "root-guard/customerenvironment.h"

#include <algorithm>
#include <map>

namespace {
constexpr size_t EntryLimit = 4096;

// Rejects entries over EntryLimit bytes or holding an ASCII control character or DEL, such as a
// newline; bytes of 0x80 and above pass because of the unsigned cast.
bool isClean(const std::string &entry)
{
    return entry.size() <= EntryLimit
           && std::none_of(entry.begin(), entry.end(),
                           [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

std::string nameOf(const std::string &entry)
{
    // The whole entry when there is no '='; set then drops it.
    return entry.substr(0, entry.find('='));
}

bool isLanguage(const std::string &name)
{
    return name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
}

bool fromSession(const std::string &name)
{
    static const char *const names[] = {"XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                        "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"};
    return isLanguage(name) || std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool fromGuard(const std::string &name)
{
    static const char *const names[] = {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    return isLanguage(name) || std::find(std::begin(names), std::end(names), name) != std::end(names);
}
} // namespace

std::vector<std::string> customerEnvironment(const UserAccount &account,
                                             const DesktopSession &session,
                                             const std::string &runtimeFolder,
                                             const std::vector<std::string> &guardEnvironment)
{
    std::map<std::string, std::string> entries; // name -> whole entry, sorted
    auto set = [&](const std::string &entry) {
        if (isClean(entry) && entry.find('=') != std::string::npos)
            entries[nameOf(entry)] = entry;
    };
    // One language variable in the session blocks all of the guard's: with only LANG in the
    // session, the guard's LC_ALL is not passed either.
    bool sessionLanguage = false;
    for (const std::string &entry : session.environment)
        sessionLanguage = sessionLanguage || isLanguage(nameOf(entry));
    for (const std::string &entry : guardEnvironment) {
        const std::string name = nameOf(entry);
        if (fromGuard(name) && !(isLanguage(name) && sessionLanguage))
            set(entry);
    }
    for (const std::string &entry : session.environment) {
        const std::string name = nameOf(entry);
        if (fromSession(name))
            set(entry);
    }
    // logind's display when it named one, else the session's DISPLAY; a session with Wayland alone
    // gets no DISPLAY.
    const std::string display = session.xDisplay();
    if (!display.empty())
        set("DISPLAY=" + display);
    set("HOME=" + account.home);
    set("USER=" + account.name);
    set("LOGNAME=" + account.name);
    set("SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell));
    set("PATH=/usr/local/bin:/usr/bin:/bin");
    set(std::string("XDG_SESSION_TYPE=") + (session.wayland ? "wayland" : "x11"));
    if (!runtimeFolder.empty())
        set("XDG_RUNTIME_DIR=" + runtimeFolder);

    std::vector<std::string> result;
    for (auto &[name, entry] : entries)
        result.push_back(entry);
    return result;
}
