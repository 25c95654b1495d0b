#pragma once

// The states that a power cut can leave a disk in, given the log of its writes. A disk that
// honours flushes holds every write logged before a flush once the flush is done; a write
// logged after the last flush may have reached the disk or not, in any order, except that a
// write with FUA is on the disk once it is done.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "write_log.hpp"

namespace power_cut {

struct crash_state {
  std::string description;
  // The log's entries that the disk holds, in the log's order.
  std::vector<std::size_t> entries;
  // Whether the disk holds a write at or past `end_of_run_sector`: the run had ended.
  bool after_run = false;
};

// Every flush after which the disk differs from the state before, then `random_states` states,
// drawn with `seed`, each of a flush and a subset of the writes logged up to a later point
// before the next flush. A write at or past `end_of_run_sector`, outside the file system,
// marks the moment when the run had ended.
std::vector<crash_state> crash_states(const write_log& log, std::size_t random_states,
                                      std::uint64_t seed, std::uint64_t end_of_run_sector);

}  // namespace power_cut
