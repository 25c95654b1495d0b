#pragma once

// What a write over a file where it stands needs in order to be undone: the bytes it
// overwrites and where the file has holes among them, read before it begins, and the
// judgement, made before it begins too, whether a write that stops part way can be put back.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "file_system.hpp"

namespace scramble::posix {

class undo {
 public:
  // Reads through `reader` the bytes of the file `info`, open for writing as `fd`, that writing
  // `length` bytes at `start` overwrites, and all those after them too where the write then
  // `cuts` the file to its new end; `reader`'s offset is left at `offset`, where the undo puts
  // `fd`'s back (the same descriptor, when it is written where it stands). Empty where they
  // cannot be read, or where a write stopped part way could not be put back: past the
  // file-size limit, in an append-only file, or without the room that the new bytes and the
  // old ones put back need.
  static std::optional<undo> prepare(int fd, int reader, const struct stat& info, off_t start,
                                     std::size_t length, bool cuts, off_t offset);

  // The file as it was: its old length, its old bytes where it had them, its holes where it had
  // those, its mode, all of it synced, and `fd`'s offset back at the start of the write; taken
  // again should a step fail. Returns whether every step succeeded.
  bool put_back(int fd) const;

 private:
  struct extent {
    off_t start;
    off_t end;
  };

  bool map_data(int reader, off_t end);
  bool has_room(int fd, off_t end) const;
  bool put_back_once(int fd) const;

  block_ptr old_;
  std::size_t length_ = 0;
  off_t start_ = 0;
  off_t offset_ = 0;
  off_t size_ = 0;
  mode_t mode_ = 0;
  std::vector<extent> data_;  // where the old bytes are not holes
};

}  // namespace scramble::posix
