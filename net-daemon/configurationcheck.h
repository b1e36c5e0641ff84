#pragma once

#include <QByteArray>

#include <cstdio>
#include <string>

// orbin-daemon --check-config: the owner's two settings files read as the
// programs read them, nothing applied.

// orbin.ini at `fileName`: prints to `out` each line the daemon would ignore
// or that does not do what it seems to, as "FILE:LINE: what": unknown keys,
// switch values that read like "off", pictures that are missing or are not
// a picture of the kind their name says, and a server name that does not
// resolve (the last SERVER line, the one the daemon uses). Returns 0 when
// nothing was found, 1 when something was or the file cannot be read.
int checkConfiguration(const QByteArray &fileName, std::FILE *out);

// guard.conf at `path`, through the one reader the guard, the daemon and
// PAM's step share: the lines it skips, and a CUSTOMER that names no account
// or no desktop session. Same output and status.
int checkGuardConfiguration(const std::string &path, std::FILE *out);
