#pragma once

// The old content of the part of a file that a write where it stands overwrites, read before
// the write begins, and how it is put back should the write fail: every step attempted even
// where an earlier one failed, then all of them synced.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "file_system.hpp"
#include "outcomes.hpp"
#include "posix/room.hpp"

namespace scramble::posix {

class undo {
 public:
  // For a rewrite of the whole file `info`, open for writing as `fd`, with `length` new bytes:
  // all of its old bytes, as the new length may cut them short, read through `reader`.
  static std::optional<undo> of_rewrite(int fd, int reader, const struct stat& info,
                                        std::size_t length);

  // For a write of `length` bytes at `start` through one of the process's descriptors, `fd`,
  // whose offset is `offset`: the bytes it overwrites, read through `fd` itself, whose offset
  // is left where it was.
  static std::optional<undo> of_write_at(int fd, const struct stat& info, off_t start,
                                         std::size_t length, off_t offset);

  // Empty, from either, where the old bytes cannot be read or their holes cannot be told, or
  // where the write could not begin: past the file-size limit, in an append-only file, or
  // without room for the holes it fills and what it adds past the end.

  // The file as it was where the write may have reached (up to `reached`), with its length,
  // its holes, its mode, its times where this user may set them, all synced, and `fd`'s offset
  // back at the start of the write. Every step is attempted, and all of them are taken again
  // should any fail. Returns whether every step succeeded.
  bool put_back(int fd, off_t reached);

  // Whether cutting the file `fd` frees its old blocks, which nothing else holds. Told by a map
  // of all of its blocks, which takes a while for a file of many pieces: made before the write
  // only where the room check needs it, else once a write runs out of room.
  bool cutting_frees_room(int fd);

 private:
  struct segment {
    off_t start;
    off_t end;
    bool is_data;  // else a hole
  };

  static std::optional<undo> prepare(int fd, int reader, const struct stat& info, off_t start,
                                     off_t kept_end, off_t end, off_t offset);
  bool map_data(int reader, off_t end);
  std::vector<segment> segments_up_to(off_t reached) const;
  outcome put_back_segment(int fd, const segment& part) const;
  bool puts_back_length(int fd, bool only_shortening) const;
  bool puts_back_mode_and_times(int fd) const;

  block_ptr old_;
  std::size_t length_ = 0;
  off_t start_ = 0;
  off_t offset_ = 0;
  off_t size_ = 0;
  mode_t mode_ = 0;
  struct timespec times_[2] = {};           // last access and last change of content
  std::vector<extent> data_;                // where the old bytes are not holes
  std::optional<bool> cutting_frees_room_;  // unknown until needed
};

}  // namespace scramble::posix
