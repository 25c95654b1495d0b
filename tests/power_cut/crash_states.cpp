// The crash states of a log: at every flush, then drawn at random within what a volatile cache
// may lose.

#include "crash_states.hpp"

#include <algorithm>
#include <numeric>
#include <random>

namespace power_cut {
namespace {

// The writes logged after a flush (or from the start) and before the next one.
struct unflushed_writes {
  std::size_t durable_end = 0;  // the entries before this index are on the disk
  std::size_t flush_number = 0;
  std::vector<std::size_t> writes;
};

std::vector<std::size_t> first_entries(std::size_t count) {
  std::vector<std::size_t> entries(count);
  std::iota(entries.begin(), entries.end(), std::size_t{0});
  return entries;
}

}  // namespace

std::vector<crash_state> crash_states(const write_log& log, std::size_t random_states,
                                      std::uint64_t seed, std::uint64_t end_of_run_sector) {
  const std::vector<log_entry>& entries = log.entries;
  const auto ends_run = [&](std::size_t index) {
    return entries[index].is_write() &&
           entries[index].sector + entries[index].sectors > end_of_run_sector;
  };
  const auto after_run = [&](const std::vector<std::size_t>& held) {
    return std::any_of(held.begin(), held.end(), ends_run);
  };
  const auto flushes = static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [](const log_entry& e) { return e.is_flush(); }));
  const std::string of_flushes = " of " + std::to_string(flushes);

  std::vector<crash_state> states;
  std::vector<unflushed_writes> spans(1);
  bool changed = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (entries[index].is_write()) {
      changed = true;
      spans.back().writes.push_back(index);
    }
    if (!entries[index].is_flush()) {
      continue;
    }
    const std::size_t number = spans.back().flush_number + 1;
    spans.push_back({index + 1, number, {}});
    if (changed) {
      crash_state state{"flush " + std::to_string(number) + of_flushes, first_entries(index + 1)};
      state.after_run = after_run(state.entries);
      states.push_back(std::move(state));
      changed = false;
    }
  }
  std::erase_if(spans, [](const unflushed_writes& span) { return span.writes.empty(); });
  if (spans.empty()) {
    return states;
  }

  std::mt19937_64 draw(seed);
  for (std::size_t drawn = 0; drawn < random_states; ++drawn) {
    const unflushed_writes& span = spans[draw() % spans.size()];
    // The power goes after the first `reached` writes; each of them may have reached the disk
    // or not, but one with FUA has.
    const std::size_t reached = 1 + draw() % span.writes.size();
    crash_state state{"", first_entries(span.durable_end)};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < reached; ++i) {
      const std::size_t index = span.writes[i];
      if ((draw() & 1) != 0 || entries[index].is_fua()) {
        state.entries.push_back(index);
        ++kept;
      }
    }
    state.description = "flush " + std::to_string(span.flush_number) + of_flushes + ", then " +
                        std::to_string(kept) + " of the first " + std::to_string(reached) +
                        " of the " + std::to_string(span.writes.size()) + " writes after it";
    state.after_run = after_run(state.entries);
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace power_cut
