#pragma once

// Writing over a file where it stands in pieces, each synced before the next, so that a
// failure is known at the piece it struck and a file system that copies what it overwrites
// frees the old blocks as the write goes; where room or quota runs out, the whole file system
// is synced, which frees what overwritten blocks still held, and the piece is taken again.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>

namespace scramble::posix {

// Small enough that one piece more than the file holds is little room, large enough that the
// syncs cost little beside the writing.
inline constexpr std::size_t piece_size = std::size_t{64} << 20;

// Writes `bytes` at `offset` and syncs them. Returns 0, or the cause of the failure that
// stopped it once syncing the file system freed no more room.
int write_synced(int fd, std::span<const unsigned char> bytes, off_t offset);

// Punches a hole over [from, to) and syncs it, or, where the file system cannot punch holes,
// writes the zeros that a hole reads as. Returns 0 or why it failed.
int make_hole_synced(int fd, off_t from, off_t to);

// Takes `step`, which returns 0 or why it failed, again after syncing the file system
// wherever it failed for want of room. Returns 0 or the cause of the last failure.
template <typename Step>
int taking_room_as_it_frees(int fd, Step step);

// Syncs the file and then its whole file system, which is when some file systems free the
// blocks that overwritten bytes held (Btrfs, and its quota groups). Returns whether it did.
bool free_overwritten_room(int fd);

// Whether `cause` says that room or quota ran out.
constexpr bool is_lack_of_room(int cause) {
  return cause == ENOSPC || cause == EDQUOT;
}

// As often as a step that ran out of room is taken again after a sync freed some.
inline constexpr int room_attempts = 4;

template <typename Step>
int taking_room_as_it_frees(int fd, Step step) {
  int cause = step();
  for (int attempt = 0; attempt < room_attempts && is_lack_of_room(cause); ++attempt) {
    if (!free_overwritten_room(fd)) {
      return cause;
    }
    cause = step();
  }
  return cause;
}

}  // namespace scramble::posix
