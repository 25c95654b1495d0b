#pragma once

// A write over a file where it stands, the same on every platform: the new bytes in pieces,
// each one that fails taken again, the cut to the new length and one sync; and, where going on
// fails for good, the old bytes, holes, length and metadata put back, every step attempted,
// all of them again while any fails. The platform gives the calls on the file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "outcomes.hpp"

namespace scramble {

// The calls that a write where the file stands makes on it, each platform's own.
class file_in_place {
 public:
  virtual ~file_in_place() = default;

  // Room for the file to grow to `length` bytes, taken before its first byte is written, so
  // that growing cannot run out of it; where that cannot be asked of the file system, done.
  // A failure leaves the file as it was.
  virtual outcome reserve(std::uint64_t length) = 0;
  // All of `bytes` at `offset`; a failure may have written some or all of them.
  virtual outcome write_at(std::span<const unsigned char> bytes, std::uint64_t offset) = 0;
  virtual outcome length(std::uint64_t& length) = 0;
  virtual outcome set_length(std::uint64_t length) = 0;
  // The bytes of [from, to) a hole again, or the zeros that a hole reads as.
  virtual outcome make_hole(std::uint64_t from, std::uint64_t to) = 0;
  // What the new bytes need once they are all written for the write to be done: the mode that
  // writing changed given back, and the file synced.
  virtual outcome finish() = 0;
  // The file's metadata as it was before the write (mode, times, attributes), and the sync of
  // what the undo wrote.
  virtual outcome finish_undo() = 0;
  // After `failed`: frees the room that the file system frees on a sync, or waits a moment.
  // Returns whether taking the step again may succeed.
  virtual bool ready_to_try_again(const outcome& failed) = 0;
  // Whether `failed` is for want of room that cutting the file would free: its blocks are its
  // own, and the file system does not free what is overwritten until it is cut.
  virtual bool cutting_frees_room_for(const outcome& failed) = 0;
};

// The bytes of a file from `start` up to `end`.
struct byte_range {
  std::uint64_t start;
  std::uint64_t end;
};

// What the write may change, as it was before the first byte.
struct old_content {
  std::uint64_t start = 0;   // where the write begins
  std::uint64_t length = 0;  // the file's length
  // The old bytes from `start` on, as far as the write or the file reaches; none where they
  // are the transform of the new content, as the file read was the file written, unchanged.
  std::span<const unsigned char> bytes;
  bool bytes_are_transform_of_content = false;
  std::vector<byte_range> data;  // where those bytes are data; everything else is a hole
};

struct rewrite_limits {
  std::size_t piece_size;
  int attempts;       // of a step going forward, after a failure without progress since
  int undo_attempts;  // of the whole undo
};

// What decides whether a write where the file stands may begin, found before its first byte.
struct before_write_facts {
  bool old_bytes_read = false;  // all of them, and the file still ends where it did
  bool holes_known = false;     // where the old bytes are holes, which an undo makes again
  bool within_file_size_limit = false;
  bool append_only = false;  // every write would go to its end
  bool has_room = false;     // for the holes it fills, its growth and what overwriting copies
};

// A write begins only where an undo could put back all that it changes, and where it does not
// fail for a cause known before it begins.
constexpr bool may_begin(const before_write_facts& found) {
  return found.old_bytes_read && found.holes_known && found.within_file_size_limit &&
         !found.append_only && found.has_room;
}

// Whether the file ends at the end of the new bytes, cut there, or keeps what lies past them.
enum class new_length { content, kept };

// Writes `content` over `file` from `old.start` on. Returns whether all of it is written and
// finished; else the file holds `old` again wherever the undo could put it back.
bool write_in_place(file_in_place& file, std::span<const unsigned char> content,
                    const old_content& old, new_length ends, const rewrite_limits& limits);

}  // namespace scramble
