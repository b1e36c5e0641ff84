#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// The X authority file format: a sequence of entries, each
//
//     family   2 bytes, big-endian (256 local, 65535 any host, ...)
//     address  2-byte big-endian length, then that many bytes
//     number   the display number as text, length-prefixed the same way
//     name     the authorisation protocol ("MIT-MAGIC-COOKIE-1")
//     data     the cookie
//
// The guard gives the client, which runs as a user of its own, a copy of
// the desktop's cookie for its display and nothing else.
namespace XAuthority {

// A file larger than this is not an X authority file of a desktop.
inline constexpr size_t MaxFileSize = 64 * 1024;
inline constexpr unsigned short FamilyWild = 65535;

// The entries of `file` for display `number`, each rewritten to match any
// host (the copy must work whatever the machine's name is), in their order.
// Empty when there are none or the content is cut short.
std::string entriesFor(std::string_view file, std::string_view number);

// Reads the desktop's X authority file at `source`, which must be a regular
// file of `owner` (no link followed), and writes the entries for `display`
// to `target` through a temporary file beside it, owned by `uid`:`gid` and
// readable by them alone. False, with `error`, when nothing usable was found
// or the copy could not be written.
bool copyForDisplay(const std::string &source, uid_t owner, const std::string &display,
                    const std::string &target, uid_t uid, gid_t gid, std::string &error);

} // namespace XAuthority
