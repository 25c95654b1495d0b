#pragma once

// How much free room a write over part of a file must find, and whether a file system has it:
// pure arithmetic over what was read from the file and its file system beforehand. A write
// needs room for the holes it fills and what it adds past the end, and, where overwriting
// copies blocks that cannot be freed as it goes, for those copies: where they can be freed,
// the rewrite frees them as room runs out (see overwrite.hpp).

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace scramble::posix {

// Bytes of a file from `start` up to `end` that are data, not holes.
struct extent {
  off_t start;
  off_t end;
};

// The file system's free room, in its own units: fragments, which some make smaller than
// blocks. The reserve is what only root or a caller with CAP_SYS_RESOURCE may take.
struct free_room {
  std::uint64_t unit = 0;
  std::uint64_t available = 0;               // to anyone
  std::uint64_t available_with_reserve = 0;  // to a caller who may use the reserve
};

// What the file system does with bytes written over a file's own, as far as can be told.
enum class file_system_kind {
  btrfs,                 // copies what it overwrites, unless a file is marked not to
  xfs,                   // copies only what a file shares with another
  seen_through_another,  // FUSE, overlayfs: which file system lies beneath cannot be told
  other,                 // overwrites in place
};

struct overwrite_facts {
  file_system_kind kind = file_system_kind::other;
  bool marked_no_copy = false;        // chattr +C
  std::optional<bool> shares_blocks;  // with another file; empty where it cannot be told
};

// The bytes of [start, end) of a file of `size` bytes, whose data is `data`, that a write there
// overwrites, not counting its holes.
constexpr std::uint64_t bytes_overwritten(std::span<const extent> data, off_t start, off_t end,
                                          off_t size) {
  const off_t in_file = std::min(end, size);
  off_t overwritten = 0;
  for (const extent& piece : data) {
    overwritten += std::max<off_t>(std::min(piece.end, in_file) - std::max(piece.start, start), 0);
  }
  return static_cast<std::uint64_t>(overwritten);
}

// Where room runs out part way, cutting the file frees its old blocks, unless another file
// still holds them (a copy made by reflink, a snapshot) or that cannot be told.
constexpr bool cutting_frees_room(const overwrite_facts& facts) {
  return facts.shares_blocks == false;
}

// Whether room_for_copies depends on whether the file shares blocks, which takes a map of all of
// its blocks to tell: elsewhere that is asked only of a write that runs out of room.
constexpr bool room_depends_on_sharing(file_system_kind kind) {
  return kind != file_system_kind::other;
}

// The room, beyond the holes filled and the growth, that `overwritten` bytes take on this file
// system before their old blocks come free, for the write to go on to its end or, failing
// that, to be put back without freeing anything: twice where blocks that another file shares
// are copied by the write and again by the undo (Btrfs), once where the undo writes over what
// the write made (XFS) or where whether the file system beneath shares them cannot be told
// (FUSE). Blocks of the file's own come free by cutting the file, and ask for none.
constexpr std::uint64_t room_for_copies(const overwrite_facts& facts, std::uint64_t overwritten) {
  switch (facts.kind) {
    case file_system_kind::btrfs:
      return facts.marked_no_copy || cutting_frees_room(facts) ? 0 : 2 * overwritten;
    case file_system_kind::xfs:
    case file_system_kind::seen_through_another:
      return cutting_frees_room(facts) ? 0 : overwritten;
    case file_system_kind::other:
      return 0;
  }
  return overwritten;
}

// The bytes that writing [start, end) over a file of `size` bytes, whose data is `data`, must
// have allocated anew: the holes it fills and its growth past the old end.
constexpr std::uint64_t bytes_to_allocate(std::span<const extent> data, off_t start, off_t end,
                                          off_t size) {
  const auto written_in_file =
      static_cast<std::uint64_t>(std::max<off_t>(std::min(end, size) - start, 0));
  const auto growth = static_cast<std::uint64_t>(std::max<off_t>(end - std::max(size, start), 0));
  return written_in_file - bytes_overwritten(data, start, end, size) + growth;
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
