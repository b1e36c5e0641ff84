/*
 * Runs the shell-level save and show tasks through DesktopRenewal and prints a one-line summary of
 * a saved desktop. Errors go to standard error after "orbin-guard:" with exit status 1; success
 * prints the summary with status 0.
 */
#include "root-guard/desktopcommands.h"

#include "account/desktoprenewal.h"
#include "account/guardsettings.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace {
std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string describe(const DesktopRenewal::SavedDesktop &record)
{
    // Kept when localtime_r fails, so the line still reads.
    char saved[64] = "an unknown time";
    const std::time_t at = std::time_t(record.savedAt);
    if (std::tm local{}; ::localtime_r(&at, &local))
        std::strftime(saved, sizeof saved, "%Y-%m-%d %H:%M:%S", &local);
    // E.g. 3 files, 2 folders, 1 link and 512 bytes give "; 3 files, 2 folders, 1 links, 512
    // bytes"; the skipped and left-out parts follow only when non-zero or non-empty.
    return record.account + ": saved " + saved + "; " + std::to_string(record.files) + " files, "
           + std::to_string(record.folders) + " folders, " + std::to_string(record.links) + " links, "
           + std::to_string(record.bytes) + " bytes"
           + (record.skipped ? "; " + std::to_string(record.skipped) + " left out (sockets, pipes, devices, other mounts)"
                             : std::string())
           + (record.leftOut.empty() ? std::string() : "; left out as the session's, not the desktop's: " + joined(record.leftOut));
}

} // namespace

int saveDesktopCommand(const std::string &name)
{
    std::string error;
    DesktopRenewal::Account account;
    DesktopRenewal::SavedDesktop record;
    // Saving runs only once the account is found; either failure is reported in the same form.
    if (!DesktopRenewal::findAccount(name, account, error)
        || !DesktopRenewal::saveDesktop(account, DesktopRenewal::Paths(), record, error)) {
        std::fprintf(stderr, "orbin-guard: the desktop of %s was not saved: %s\n", name.c_str(), error.c_str());
        return 1;
    }
    std::printf("%s\n", describe(record).c_str());
    return 0;
}

int showDesktopCommand(const std::string &account)
{
    std::string error;
    std::string name = account;
    // No name given: the account comes from RENEW_DESKTOP in the settings file, and the notes of
    // reading it are not printed.
    if (name.empty()) {
        GuardSettings settings;
        std::vector<std::string> notes;
        if (!readGuardSettings(GuardSettings::DefaultPath, settings, notes, error)) {
            std::fprintf(stderr, "orbin-guard: %s\n", error.c_str());
            return 1;
        }
        name = settings.renewDesktop;
        // An unset RENEW_DESKTOP is an error here rather than an empty name passed on.
        if (name.empty()) {
            std::fprintf(stderr, "orbin-guard: no account named: RENEW_DESKTOP is not set in %s\n",
                         GuardSettings::DefaultPath);
            return 1;
        }
    }
    DesktopRenewal::SavedDesktop record;
    if (!DesktopRenewal::readSavedDesktop(name, DesktopRenewal::Paths(), record, error)) {
        std::fprintf(stderr, "orbin-guard: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", describe(record).c_str());
    return 0;
}
