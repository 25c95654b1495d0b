// The crash states of a log: at every flush, then drawn at random within what a volatile cache
// may lose, whole requests or pieces of them.

#include "crash_states.hpp"

#include <algorithm>
#include <random>

namespace power_cut {
namespace {

// The writes logged after a flush (or from the start) and before the next one.
struct unflushed_writes {
  std::size_t durable_end = 0;  // the entries before this index are on the disk
  std::size_t flush_number = 0;
  std::vector<std::size_t> writes;
};

held_write whole(const write_log& log, std::size_t index) {
  return {index, log.entries[index].sector, log.entries[index].sectors};
}

std::vector<held_write> whole_writes_before(const write_log& log, std::size_t end) {
  std::vector<held_write> writes;
  for (std::size_t index = 0; index < end; ++index) {
    if (log.entries[index].is_write()) {
      writes.push_back(whole(log, index));
    }
  }
  return writes;
}

// The pieces of a request, 4 KiB each from its start, as the pages that the kernel wrote.
std::vector<held_write> pieces_of(const write_log& log, std::size_t index) {
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, piece_bytes / log.sector_size);
  const log_entry& entry = log.entries[index];
  std::vector<held_write> pieces;
  for (std::uint64_t first = entry.sector; first < entry.sector + entry.sectors;
       first += per_piece) {
    pieces.push_back({index, first, std::min(per_piece, entry.sector + entry.sectors - first)});
  }
  return pieces;
}

}  // namespace

std::vector<crash_state> crash_states(const write_log& log, std::size_t random_states,
                                      std::uint64_t seed, std::uint64_t end_of_run_sector) {
  const std::vector<log_entry>& entries = log.entries;
  const auto after_run = [&](const std::vector<held_write>& held) {
    return std::any_of(held.begin(), held.end(), [&](const held_write& write) {
      return write.first + write.count > end_of_run_sector;
    });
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
      crash_state state{"flush " + std::to_string(number) + of_flushes,
                        whole_writes_before(log, index + 1)};
      state.after_run = after_run(state.writes);
      states.push_back(std::move(state));
      changed = false;
    }
  }
  std::erase_if(spans, [](const unflushed_writes& span) { return span.writes.empty(); });
  if (spans.empty()) {
    return states;
  }

  std::uint64_t total_pieces = 0;
  for (const unflushed_writes& span : spans) {
    for (const std::size_t index : span.writes) {
      total_pieces += pieces_of(log, index).size();
    }
  }
  std::mt19937_64 draw(seed);
  for (std::size_t drawn = 0; drawn < random_states; ++drawn) {
    const bool in_pieces = drawn % 2 == 1;
    // The power goes after the first `reached` writes of a span: for whole requests, at one of
    // them in one of the spans; for pieces, at a piece drawn from all of them, so that the
    // spans that write most are drawn most. Each of the writes, or each piece of each, may have
    // reached the disk or not, but one with FUA has, whole.
    const unflushed_writes* span = &spans[draw() % spans.size()];
    std::size_t reached = 1 + draw() % span->writes.size();
    if (in_pieces) {
      std::uint64_t piece = draw() % total_pieces;
      for (span = &spans.front(), reached = 1;
           piece >= pieces_of(log, span->writes[reached - 1]).size();) {
        piece -= pieces_of(log, span->writes[reached - 1]).size();
        if (++reached > span->writes.size()) {
          ++span, reached = 1;
        }
      }
    }
    crash_state state{"", whole_writes_before(log, span->durable_end)};
    std::size_t offered = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < reached; ++i) {
      const std::size_t index = span->writes[i];
      const bool fua = entries[index].is_fua();
      const std::vector<held_write> candidates =
          in_pieces && !fua ? pieces_of(log, index) : std::vector<held_write>{whole(log, index)};
      for (const held_write& candidate : candidates) {
        ++offered;
        if ((draw() & 1) != 0 || fua) {
          state.writes.push_back(candidate);
          ++kept;
        }
      }
    }
    state.description = "flush " + std::to_string(span->flush_number) + of_flushes + ", then " +
                        std::to_string(kept) + " of the " +
                        (in_pieces ? std::to_string(offered) + " 4 KiB pieces of the " : "") +
                        "first " + std::to_string(reached) + " of the " +
                        std::to_string(span->writes.size()) + " writes after it";
    state.after_run = after_run(state.writes);
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace power_cut
