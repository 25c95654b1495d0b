#pragma once

// Writing over a file where it stands while the file system's room comes and goes: a file
// system that copies what it overwrites (Btrfs, and its quota groups) frees the blocks that
// overwritten bytes held only once it commits, so where room or quota runs out the whole file
// system is synced, which frees them, and the write goes on from where it stopped.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "outcomes.hpp"

namespace scramble::posix {

// Whether a step failed because room or quota ran out.
constexpr bool is_lack_of_room(const outcome& result) {
  return !result && (result.cause() == ENOSPC || result.cause() == EDQUOT);
}

// As often as a step that ran out of room is taken again after a sync freed some, without
// moving on in between.
inline constexpr int room_attempts = 4;

// Syncs the file and then its whole file system, which is when some file systems free the
// blocks that overwritten bytes held. Returns whether it did.
bool free_overwritten_room(int fd);

// Takes `step` again after freeing room wherever it failed for want of it. Returns how the
// last attempt ended.
template <typename Step>
outcome taking_room_as_it_frees(int fd, Step step) {
  outcome result = step();
  for (int attempt = 0; attempt < room_attempts && is_lack_of_room(result); ++attempt) {
    if (!free_overwritten_room(fd)) {
      return result;
    }
    result = step();
  }
  return result;
}

// Writes all of `bytes` at `offset`, going on after room was freed for as long as each attempt
// moves on; `reached` is raised to the end of what may have been written, for an undo.
outcome overwrite(int fd, std::span<const unsigned char> bytes, off_t offset, off_t& reached);

// Where overwriting runs out of room that syncing does not free, as on a file system that
// copies what it overwrites and frees an old extent only once none of it is in use: the file
// is cut at `start`, which frees the old blocks from there on, and `bytes` are written from
// there, as `cat` writes a file. Only for bytes that are to reach at least the old end,
// `old_end`, so that nothing past them is lost.
outcome write_from_cut(int fd, std::span<const unsigned char> bytes, off_t start, off_t old_end,
                       off_t& reached);

// Punches a hole over [from, to), or, where the file system cannot punch holes, writes the
// zeros that a hole reads as.
outcome make_hole(int fd, off_t from, off_t to);

}  // namespace scramble::posix
