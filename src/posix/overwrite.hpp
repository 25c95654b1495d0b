#pragma once

// Writing over a file where it stands while the file system's room comes and goes: a file
// system that copies what it overwrites (Btrfs, and its quota groups) frees the blocks that
// overwritten bytes held only once it commits, so where room or quota runs out the whole file
// system is synced, which frees them, and the write goes on from where it stopped.

#include <sys/types.h>

#include <cerrno>
#include <span>

#include "outcomes.hpp"

namespace scramble::posix {

// Whether a step failed because room or quota ran out.
constexpr bool is_lack_of_room(const outcome& result) {
  return !result && (result.cause() == ENOSPC || result.cause() == EDQUOT);
}

// Syncs the file and then its whole file system, which is when some file systems free the
// blocks that overwritten bytes held. Returns whether it did.
bool free_overwritten_room(int fd);

// Writes all of `bytes` at `offset`; a write that takes nothing without an error has found no
// room.
outcome write_all_at(int fd, std::span<const unsigned char> bytes, off_t offset);

// Punches a hole over [from, to), or, where the file system cannot punch holes, writes the
// zeros that a hole reads as.
outcome make_hole(int fd, off_t from, off_t to);

}  // namespace scramble::posix
