#pragma once

#include <QByteArray>

#include <cstdio>

// orbin --check-config [FILE]: reads the file as the client does, applying
// nothing, and prints to `out` each line the client would ignore or that
// does not do what it seems to, as "FILE:LINE: what": unknown keys, switch
// values that read like "off", pictures that are missing or cannot be shown,
// and a server name that does not resolve (the last SERVER line, the one the
// client uses). Returns the exit status: 0 when nothing was found, 1 when
// something was or the file cannot be read. Needs an application object (no
// display) for the picture formats.
int checkConfiguration(const QByteArray &fileName, std::FILE *out);
