#pragma once

// Which failures of a replacement leave the output to be rewritten where it stands: only those
// that say that no identical new file can be made here. A failing disk or system says nothing
// of the kind: the run then fails, with the output untouched. The codes below are those that a
// failed call returned; what the program finds for itself with no call failing has a reason of
// its own, decided apart, so that a row of one never changes the other.

#include <algorithm>
#include <array>
#include <cerrno>

#include "outcomes.hpp"

namespace scramble::posix {

enum class after_failure {
  rewrite_in_place,  // no identical copy can be made here; the file itself can still be written
  fail_run,          // the disk or the system is failing, or the cause is unknown
};

// Each a cause that a step of making the copy or putting it in place reports.
inline constexpr std::array no_copy_can_be_made_here = {
    EACCES,      // the directory takes no new file, or no rename, from this user
    EPERM,       // an owner, group, mode, attribute or flag this user may not give
    EROFS,       // the directory's file system takes no new file
    ENOSPC,      // no room for a second copy
    EDQUOT,      // no quota for a second copy
    EMLINK,      // the directory takes no more names
    EXDEV,       // the name is a mount point, on another file system than its directory
    EBUSY,       // the name is a mount point
    ENOSYS,      // the kernel lacks a call
    EOPNOTSUPP,  // the file system lacks a call (ENOTSUP is the same number on Linux)
    ENOTTY,      // the file system lacks a request, for flags say
    EINVAL,      // the file system takes no such flag
};

constexpr after_failure what_follows(int cause) {
  return std::find(no_copy_can_be_made_here.begin(), no_copy_can_be_made_here.end(), cause) !=
                 no_copy_can_be_made_here.end()
             ? after_failure::rewrite_in_place
             : after_failure::fail_run;
}

// Each reason that the program finds for itself says that no identical copy can be made here.
constexpr after_failure what_follows(reason found) {
  switch (found) {
    case reason::not_shown:         // it could lose what a file system keeps without showing it
    case reason::not_given:         // it would not be identical
    case reason::no_new_file_here:  // none can be made
      return after_failure::rewrite_in_place;
    case reason::system_code:
    case reason::no_private_file:
    case reason::no_free_name:
      break;
  }
  return after_failure::fail_run;
}

constexpr after_failure what_follows(const outcome& failed) {
  return failed.reason() == reason::system_code ? what_follows(failed.cause())
                                                : what_follows(failed.reason());
}

}  // namespace scramble::posix
