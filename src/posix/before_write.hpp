#pragma once

// What a write over a file where it stands may change, read before it begins: the old bytes,
// where they are holes, the mode and the times, for the undo; and whether the write may begin.

#include <sys/stat.h>

#include <cstddef>
#include <optional>

#include "file_system.hpp"
#include "rewrite.hpp"

namespace scramble::posix {

struct before_write {
  block_ptr block;  // holds old.bytes
  old_content old;
  mode_t mode = 0;
  struct timespec times[2] = {};           // last access and last change of content
  off_t offset = 0;                        // of the descriptor written, put back by the undo
  std::optional<bool> cutting_frees_room;  // where the room check needed to tell
};

// For a rewrite of the whole file `info`, open for writing as `fd`, with `length` new bytes:
// all of its old bytes, as the new length may cut them short, read through `reader`; none
// where they are the transform of the new ones (see old_content).
std::optional<before_write> read_before_rewrite(int fd, int reader, const struct stat& info,
                                                std::size_t length, bool old_is_transform);

// For a write of `length` bytes at `start` through one of the process's descriptors, `fd`,
// whose offset is `offset`: the bytes it overwrites, read through `fd` itself, whose offset
// is left where it was.
std::optional<before_write> read_before_write_at(int fd, const struct stat& info, off_t start,
                                                 std::size_t length, off_t offset);

// Empty, from either, where the old bytes cannot be read or their holes cannot be told, or
// where the write may not begin: past the file-size limit, in an append-only file, or without
// room for the holes it fills and what it adds past the end.

// Whether any of the file's blocks is shared with another file, as a copy made by reflink or a
// snapshot shares them; empty where that cannot be told. Takes a map of all of its blocks.
std::optional<bool> shares_blocks(int fd);

}  // namespace scramble::posix
