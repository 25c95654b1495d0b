#pragma once

// What follows a failure to make an identical new file for an output: the causes that say that
// no such file can be made here send the output to be rewritten where it is; a failing disk,
// a lack of memory and any cause not listed fail the run with the file untouched. The codes
// below are those that a failed call returned; what the program finds for itself with no call
// failing has a reason of its own, decided apart.

#include <windows.h>

#include <array>

#include "outcomes.hpp"

namespace scramble::windows {

enum class after_failure {
  rewrite_in_place,  // no identical new file can be made here, but the file itself may be written
  fail_run,          // the disk or the system is failing: nothing more is tried
};

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr error_code disk_quota_exceeded = 1295;

struct cause {
  error_code code;
  after_failure follows;
};

inline constexpr std::array causes{
    // No right to make, fill or move the new file, or to give it the old one's owner or access
    // list; a target that cannot be removed; a read-only medium.
    cause{ERROR_ACCESS_DENIED, after_failure::rewrite_in_place},
    cause{ERROR_PRIVILEGE_NOT_HELD, after_failure::rewrite_in_place},
    cause{ERROR_UNABLE_TO_REMOVE_REPLACED, after_failure::rewrite_in_place},
    cause{ERROR_WRITE_PROTECT, after_failure::rewrite_in_place},
    // No room for a second copy, where the file's own room may still take its new bytes.
    cause{ERROR_DISK_FULL, after_failure::rewrite_in_place},
    cause{ERROR_HANDLE_DISK_FULL, after_failure::rewrite_in_place},
    cause{disk_quota_exceeded, after_failure::rewrite_in_place},
    cause{ERROR_TOO_MANY_LINKS, after_failure::rewrite_in_place},
    cause{ERROR_NOT_SAME_DEVICE, after_failure::rewrite_in_place},
    // A file system that lacks a call or a kind of information that the new file needs.
    cause{ERROR_NOT_SUPPORTED, after_failure::rewrite_in_place},
    cause{ERROR_INVALID_FUNCTION, after_failure::rewrite_in_place},
    cause{ERROR_CALL_NOT_IMPLEMENTED, after_failure::rewrite_in_place},
    cause{ERROR_INVALID_PARAMETER, after_failure::rewrite_in_place},
    // Held by another program in a way that keeps the file from being moved, for over a second.
    cause{ERROR_SHARING_VIOLATION, after_failure::rewrite_in_place},
    cause{ERROR_LOCK_VIOLATION, after_failure::rewrite_in_place},
    cause{ERROR_BUSY, after_failure::rewrite_in_place},
    // The disk fails, or the system has no memory left: the file is not to be written at all.
    cause{ERROR_CRC, after_failure::fail_run},
    cause{ERROR_IO_DEVICE, after_failure::fail_run},
    cause{ERROR_NOT_READY, after_failure::fail_run},
    cause{ERROR_SECTOR_NOT_FOUND, after_failure::fail_run},
    cause{ERROR_WRITE_FAULT, after_failure::fail_run},
    cause{ERROR_READ_FAULT, after_failure::fail_run},
    cause{ERROR_GEN_FAILURE, after_failure::fail_run},
    cause{ERROR_DEVICE_NOT_CONNECTED, after_failure::fail_run},
    cause{ERROR_NOT_ENOUGH_MEMORY, after_failure::fail_run},
    cause{ERROR_OUTOFMEMORY, after_failure::fail_run},
    cause{ERROR_NO_SYSTEM_RESOURCES, after_failure::fail_run},
};

constexpr after_failure what_follows(error_code code) {
  for (const cause& known : causes) {
    if (known.code == code) {
      return known.follows;
    }
  }
  return after_failure::fail_run;
}

// No reason that the program finds for itself here says that the file itself may be written.
constexpr after_failure what_follows(reason /*found*/) {
  return after_failure::fail_run;
}

constexpr after_failure what_follows(const outcome& failed) {
  return failed.reason() == reason::system_code ? what_follows(failed.cause())
                                                : what_follows(failed.reason());
}

}  // namespace scramble::windows
