#pragma once

// The states that a power cut can leave a disk in, given the log of its writes. A disk that
// honours flushes holds every write logged before a flush once the flush is done; a write
// logged after the last flush may have reached the disk or not, in any order, except that a
// write with FUA is on the disk once it is done. A disk with a volatile cache may also hold
// some 4 KiB pieces of a request and not others, so a state holds pieces of requests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "write_log.hpp"

namespace power_cut {

// The sectors `first` up to `first + count` of the log's entry `entry`, on the disk.
struct held_write {
  std::size_t entry = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;

  bool operator==(const held_write&) const = default;
};

// The size of the pieces of a request that a volatile cache may keep or lose each on its own:
// a page, the file systems' block.
inline constexpr std::uint64_t piece_bytes = 4096;

struct crash_state {
  std::string description;
  // What the disk holds of the log's writes, in the log's order: whole requests up to a
  // flush, then whole requests or pieces of them.
  std::vector<held_write> writes;
  // Whether the disk holds a write at or past `end_of_run_sector`: the run had ended.
  bool after_run = false;
};

// Every flush after which the disk differs from the state before, then `random_states` states,
// drawn with `seed`, each of a flush and a subset of what was logged up to a later point before
// the next flush: of whole requests in one drawn state of two, of 4 KiB pieces of them
// (counted from each request's start, the last one shorter) in the other. A write at or past
// `end_of_run_sector`, outside the file system, marks the moment when the run had ended.
std::vector<crash_state> crash_states(const write_log& log, std::size_t random_states,
                                      std::uint64_t seed, std::uint64_t end_of_run_sector);

}  // namespace power_cut
