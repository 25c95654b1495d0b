#pragma once

// How much free room a write over part of a file must find, and whether a file system has it:
// pure arithmetic over what was read from the file and its file system beforehand. Only the
// room that a write needs on every file system is asked for, the holes it fills and what it
// adds past the end: a file system that copies what it overwrites frees the old blocks once
// synced, which the rewrite does wherever room runs out (see overwrite.hpp).

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace scramble::posix {

// Bytes of a file from `start` up to `end` that are data, not holes.
struct extent {
  off_t start;
  off_t end;
};

// The file system's free room, in its own units: fragments, which some make smaller than
// blocks. The reserve is what only a caller with CAP_SYS_RESOURCE may take.
struct free_room {
  std::uint64_t unit = 0;
  std::uint64_t available = 0;               // to anyone
  std::uint64_t available_with_reserve = 0;  // to a caller who may use the reserve
};

// The bytes that writing [start, end) over a file of `size` bytes, whose data is `data`, must
// have allocated anew: the holes it fills and its growth past the old end.
constexpr std::uint64_t bytes_to_allocate(std::span<const extent> data, off_t start, off_t end,
                                          off_t size) {
  const off_t in_file = std::min(end, size);
  off_t filled = 0;
  for (const extent& piece : data) {
    filled += std::max<off_t>(std::min(piece.end, in_file) - std::max(piece.start, start), 0);
  }
  const off_t holes = std::max<off_t>(in_file - start, 0) - filled;
  const off_t growth = std::max<off_t>(end - std::max(size, start), 0);
  return static_cast<std::uint64_t>(holes + growth);
}

// Whether `bytes` fit in the free room, with a unit of slack for each of the file's `extents`,
// as each run of new bytes may take one more unit than it fills, and two for the file's own
// bookkeeping.
constexpr bool has_room_for(std::uint64_t bytes, std::size_t extents, const free_room& room,
                            bool may_use_reserve) {
  if (bytes == 0) {
    return true;
  }
  if (room.unit == 0) {
    return false;
  }
  const std::uint64_t units = (bytes + room.unit - 1) / room.unit + extents + 2;
  return (may_use_reserve ? room.available_with_reserve : room.available) >= units;
}

}  // namespace scramble::posix
