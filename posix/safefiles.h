#pragma once

#include "posix/descriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Root's way through trees that a customer had in hand: descriptors, walks
// from / that never follow a link and only pass folders nobody else may
// change, bounded listings and removals that never leave their file system.
namespace SafeFiles {

// Deeper trees are not followed (a customer can nest folders without end).
constexpr int DepthLimit = 64;

// The components of an absolute path without "." or ".." or empty ones;
// false for anything else.
bool components(const std::string &path, std::vector<std::string> &parts);

// Whether a folder that a customer cannot have made is fit to be walked
// through by root: root's, or shared but sticky (as /tmp is).
bool trusted(const struct stat &status, bool sharedAllowed);

// Opens the folder holding the last component of `path`, walking from / one
// component at a time without following a link, through folders of root's
// that nobody else may write; `last` is that last component.
Fd openParent(const std::string &path, std::string &last, std::string &error);

// The folder `name` in `parent`, opened for reading without following a
// link; invalid when it is none.
Fd openFolder(int parent, const std::string &name, struct stat &status);

// The system's folder at `path`, reached through folders of root's alone
// without following a link; invalid when there is none (`missing`) or it
// cannot be opened (`error`).
Fd openSystemFolder(const std::string &path, struct stat &status, bool &missing, std::string &error);

// The names in a folder (at most `limit`), "." and ".." left out.
bool listFolder(int folder, std::vector<std::string> &names, std::string &error, size_t limit = 1000000);

// The names in a folder `depth` folders down a walk; false past DepthLimit.
bool listLevel(int folder, int depth, std::vector<std::string> &names, std::string &error);

// Goes through the entries of the system's folder at `path`, once `fit`
// accepts the folder, `visit` deciding on each (false: it failed, and
// `error` says why). A missing folder holds nothing to go through. False
// when the folder is unfit or cannot be read, or `visit` failed on any
// entry; the others are still visited.
bool visitSystemFolder(const std::string &path, bool (*fit)(const struct stat &), const char *unfit,
                       const std::function<bool(int folder, const struct stat &status, const std::string &name)> &visit,
                       std::string &error);

// Empties a folder: everything in it goes, folders too, except mounts on
// it (another file system: left, and counted as a failure). Never follows a
// link: a link goes as a link. `removed` counts what went.
bool emptyFolder(int folder, dev_t device, int depth, uint64_t &removed, std::string &error);

// Removes `name` in `folder` (on `device`) whatever it is, a folder with
// everything in it; a mount is left (false).
bool removeEntry(int folder, dev_t device, const std::string &name, int depth, uint64_t &removed,
                 std::string &error);

} // namespace SafeFiles
