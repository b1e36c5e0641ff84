#pragma once

// The files of a saved desktop and of a renewed home, for the two that make
// them (saveddesktop.cpp, desktoprenewal.cpp). Root's work on trees a
// customer had in hand: no link is followed, no other file system entered.

#include "account/desktoprenewal.h"
#include "posix/descriptor.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace DesktopRenewal {

// Who the copies belong to, and which mode bits they keep.
struct Owner
{
    uid_t uid;
    gid_t gid;
    mode_t keep; // of the source's mode
};

// Copies the tree in `from` into the empty folder `to`, never leaving the
// device of `from`, never following a link; what it copied is counted in
// `record`, and at the top what belongsToTheSession is left out when
// `leaveSessionOut` (and named there).
bool copyTree(int from, dev_t device, int to, const Owner &owner, int depth, SavedDesktop &record,
              std::string &error, bool leaveSessionOut = false);

// The account's home, `last` in `parent`, opened without following a link;
// invalid unless it is the account's and, given a `device`, on that one
// (nothing mounted on it).
Fd openHome(int parent, const std::string &last, const Account &account, std::optional<dev_t> device,
            struct stat &status, std::string &error);

// The root of the saved desktops, made root's 0700 when missing and `make`.
Fd openSavedRoot(const Paths &paths, bool make, std::string &error);

} // namespace DesktopRenewal
