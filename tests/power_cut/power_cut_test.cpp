// The harness's own reading of the write log, its crash states and its verdicts: a harness
// that misread the log or judged too kindly would pass whatever the program did.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "crash_states.hpp"
#include "verdict.hpp"
#include "write_log.hpp"

namespace power_cut {
namespace {

// The sector size of the logs built here. The log's header and each entry's header take up one
// whole sector, so the offsets in these tests are multiples of it.
constexpr std::size_t sector = 512;

// A log as the block layer writes it, built entry by entry.
class log_builder {
 public:
  // The header's sector starts as zeros and gets the magic at byte 0, the version at 8 and the
  // sector size, four bytes long, at 24. The count of entries at 16 stays 0 until entry() writes
  // it.
  log_builder() : bytes_(sector) { put(0, log_magic), put(8, log_version), put32(24, sector); }

  // Appends the entry's header, then its data filled with `fill`, and returns the builder so that
  // calls can be chained. write(8, 2) thus adds three sectors: one of header and two of data.
  log_builder& entry(std::uint64_t first, std::uint64_t count, std::uint64_t flags,
                     unsigned char fill = 0) {
    // Kept as an offset and not a pointer, since the resize may move the bytes.
    const std::size_t header = bytes_.size();
    bytes_.resize(header + sector);
    put(header, first), put(header + 8, count), put(header + 16, flags);
    // A discard or a flush carries no data, whatever its count says: the next entry's header
    // follows at once.
    if ((flags & (discard_flag | flush_flag)) == 0) {
      bytes_.resize(bytes_.size() + count * sector, fill);
    }
    // Brings the count in the log's header up to date with each entry, so the bytes are a complete
    // log after every call.
    put(16, ++entries_);
    return *this;
  }
  log_builder& write(std::uint64_t first, std::uint64_t count, unsigned char fill = 0xAB) {
    return entry(first, count, 0, fill);
  }
  log_builder& flush() { return entry(0, 0, flush_flag); }

  // Gives the bytes themselves, not a copy, so that a test can spoil a log that was built right.
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  // Writes the lowest byte first by shifting, so the log comes out little-endian whatever the
  // processor's own order is.
  void put(std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      bytes_[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  void put32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      bytes_[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  std::vector<unsigned char> bytes_;
  std::uint64_t entries_ = 0;
};

// The sectors are laid out as 0 the log's header, 1 entry 0 with its data in 2 and 3, 4 the
// discard, 5 the flush, 6 entry 3 with its data in 7. So the last data offset is 7 * 512 = 3584.
TEST(WriteLog, ReadsEachKindOfEntryAndFindsEachWritesData) {
  log_builder built;
  built.write(8, 2, 0x11).entry(100, 4, discard_flag).flush().entry(3, 1, fua_flag, 0x22);
  const write_log log = parse_write_log(built.bytes());
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_EQ(log.sector_size, sector);
  EXPECT_EQ(log.entries[0].sector, 8u);
  EXPECT_EQ(log.entries[0].sectors, 2u);
  EXPECT_TRUE(log.entries[0].is_write());
  EXPECT_EQ(built.bytes()[log.entries[0].data_offset], 0x11);
  // The last byte of the second sector, which shows that the data reach over the whole request and
  // not just its first sector.
  EXPECT_EQ(built.bytes()[log.entries[0].data_offset + 2 * sector - 1], 0x11);
  EXPECT_TRUE(log.entries[1].is_discard());
  // A discard changes what the disk holds, so it counts as a write and can be kept or lost like
  // one.
  EXPECT_TRUE(log.entries[1].is_write());
  EXPECT_TRUE(log.entries[2].is_flush());
  EXPECT_FALSE(log.entries[2].is_write());
  // The discard carried no data, so the entry after the flush follows the flush directly.
  EXPECT_EQ(log.entries[3].data_offset, 5 * sector + 2 * sector);
  EXPECT_EQ(built.bytes()[log.entries[3].data_offset], 0x22);
  EXPECT_TRUE(log.entries[3].is_fua());
}

TEST(WriteLog, RefusesALogThatIsNotOneOrIsCutShort) {
  struct broken {
    const char* what;
    void (*spoil)(std::vector<unsigned char>&);
  };
  // Each row changes a log of one write of two sectors and a flush. The odd sector size becomes
  // 0x0301, or 769; the entry count goes from 2 to 3. The huge count sets the top bit of the
  // 64-bit sector count: 2^63 + 2 sectors of 512 bytes come to 1024 bytes once the product wraps,
  // just the size that is there, so a check of the product alone would let it pass.
  const broken cases[] = {
      {"wrong magic", [](std::vector<unsigned char>& b) { b[0] ^= 1; }},
      {"another version", [](std::vector<unsigned char>& b) { b[8] = 2; }},
      {"odd sector size", [](std::vector<unsigned char>& b) { b[24] = 0x01, b[25] = 0x03; }},
      {"data cut short", [](std::vector<unsigned char>& b) { b.resize(b.size() - 1); }},
      {"more entries than held", [](std::vector<unsigned char>& b) { ++b[16]; }},
      {"unknown flag", [](std::vector<unsigned char>& b) { b[sector + 16] = 0x10; }},
      {"a huge count", [](std::vector<unsigned char>& b) { b[sector + 15] = 0x80; }},
  };
  for (const broken& c : cases) {
    // Built anew for each row, so that one row's damage does not make the next one throw.
    log_builder built;
    built.write(8, 2).flush();
    c.spoil(built.bytes());
    EXPECT_THROW(parse_write_log(built.bytes()), log_error) << c.what;
  }
}

// The log's entries of which a state holds some sectors, in order.
std::vector<std::size_t> entries_held(const crash_state& state) {
  std::vector<std::size_t> entries;
  for (const held_write& write : state.writes) {
    // The pieces of one entry stand next to each other in a state, so comparing with the last
    // entry added is enough: pieces of entries 0, 2, 2 and 3 give 0, 2, 3.
    if (entries.empty() || entries.back() != write.entry) {
      entries.push_back(write.entry);
    }
  }
  return entries;
}

// Whether a state holds each of its requests whole.
bool holds_whole_requests(const write_log& log, const crash_state& state) {
  // A piece that covers its whole request passes as well, as does a state that holds nothing.
  return std::all_of(state.writes.begin(), state.writes.end(), [&](const held_write& write) {
    const log_entry& entry = log.entries[write.entry];
    return write.first == entry.sector && write.count == entry.sectors;
  });
}

TEST(CrashStates, AtEveryFlushThatFollowsAChange) {
  log_builder built;
  // 0 write, 1 flush, 2 flush (nothing new), 3 write, 4 write, 5 flush, 6 write (never flushed)
  built.write(8, 1).flush().flush().write(9, 1).write(1000, 1).flush().write(10, 1);
  const write_log log = parse_write_log(built.bytes());
  // No random states are asked for, so the list holds just the states at flushes; sector 1000
  // marks the end of the run.
  const std::vector<crash_state> states = crash_states(log, 0, 1, 1000);
  // Three flushes give two states: the second flush has no write since the first, so the disk is
  // the same after it.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(entries_held(states[0]), (std::vector<std::size_t>{0}));
  EXPECT_FALSE(states[0].after_run);
  // A state holds all writes up to its flush, entry 0 from before the first one included. Entry 6
  // is in neither state, as no flush follows it.
  EXPECT_EQ(entries_held(states[1]), (std::vector<std::size_t>{0, 3, 4}));
  EXPECT_TRUE(states[1].after_run);  // it holds the write at the end-of-run sector
  for (const crash_state& state : states) {
    EXPECT_TRUE(holds_whole_requests(log, state)) << state.description;
  }
}

TEST(CrashStates, DrawsAFlushAndSomeOfTheWritesAfterItReproducibly) {
  log_builder built;
  built.write(1, 1).flush();  // entries 0, 1
  for (std::uint64_t i = 0; i < 6; ++i) {
    built.write(10 + i, 1);  // entries 2..7
  }
  built.entry(30, 1, fua_flag).write(31, 1).flush();  // entries 8, 9, 10
  built.write(40, 1).write(2000, 1);                  // entries 11, 12: after the last flush
  const write_log log = parse_write_log(built.bytes());
  const std::vector<crash_state> states = crash_states(log, 300, 7, 2000);
  // The two states are those of the flushes at entries 1 and 10; the drawn ones come after them.
  ASSERT_EQ(states.size(), 2u + 300u);
  // Ordered element by element: on a big-endian processor, GCC 12's library compares vectors
  // of wider integers with <=> as memcmp over as many bytes as they have elements.
  const auto element_by_element = [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  std::set<std::vector<std::size_t>, decltype(element_by_element)> seen(element_by_element);
  // Starts at 2 to pass over the states at flushes, which are not drawn.
  for (std::size_t i = 2; i < states.size(); ++i) {
    const std::vector<std::size_t> held = entries_held(states[i]);
    seen.insert(held);
    // Every write up to one flush, then only writes from before the next one, in order.
    const std::vector<std::size_t> durable_writes[] = {{}, {0}, {0, 2, 3, 4, 5, 6, 7, 8, 9}};
    // The three spans between flushes: entry 0 alone, entries 2 to 9, and entries 11 and 12, with
    // the log's 13 entries as the last one's end. At index k, durable_writes holds what was on the
    // disk before the span, span_start its first entry and next_flush the entry that ends it.
    const std::size_t span_start[] = {0, 2, 11};
    const std::size_t next_flush[] = {1, 10, log.entries.size()};
    bool fits = false;
    for (std::size_t k = 0; k < std::size(next_flush); ++k) {
      const std::vector<std::size_t>& durable = durable_writes[k];
      // The sizes are compared first, since std::equal() reads as many entries from `held` as
      // `durable` has. What comes after the durable part must lie in the span: {0, 3, 8} fits k =
      // 1, with 0 durable and 3 and 8 drawn, while {0, 11} fits none, as the writes flushed at
      // entry 10 are absent.
      fits = fits ||
             (held.size() >= durable.size() &&
              std::equal(durable.begin(), durable.end(), held.begin()) &&
              std::all_of(held.begin() + static_cast<std::ptrdiff_t>(durable.size()), held.end(),
                          [&](std::size_t e) { return e >= span_start[k] && e < next_flush[k]; }));
    }
    EXPECT_TRUE(fits) << states[i].description;
    EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
    // A FUA write is on the disk once any write after it might be.
    if (std::find(held.begin(), held.end(), 9) != held.end()) {
      EXPECT_NE(std::find(held.begin(), held.end(), 8), held.end());
    }
    // Entry 12 writes sector 2000, the end of the run, and is the log's last entry, so a state
    // that holds it has it at the back.
    EXPECT_EQ(states[i].after_run, !held.empty() && held.back() == 12);
  }
  EXPECT_GT(seen.size(), 30u);  // subsets, not the same few states again and again
  // The same seed must give the same states, or a number taken from one list would mean another
  // state in the next.
  EXPECT_EQ(crash_states(log, 300, 7, 2000)[150].writes, states[150].writes);
  const std::vector<crash_state> other = crash_states(log, 300, 8, 2000);
  // Both lists have 302 states and share the two at flushes, so one drawn state that differs is
  // enough to show that the seed counts.
  EXPECT_FALSE(
      std::equal(states.begin(), states.end(), other.begin(),
                 [](const crash_state& a, const crash_state& b) { return a.writes == b.writes; }));
}

// A volatile cache may write some 4 KiB pieces of a request and lose the others: half the
// drawn states hold such pieces, counted from the request's start, each kept on its own,
// while the requests before the flush, and a FUA request, are held whole.
TEST(CrashStates, HoldsPiecesOfARequestEachOnItsOwn) {
  log_builder built;
  built.write(4, 20).flush();  // entries 0, 1: 20 sectors from sector 4, before the flush
  // Entry 2: 8 KiB + 512 bytes from sector 12, so pieces [12,20) [20,28) [28,29); entry 3, FUA.
  built.write(12, 17).entry(40, 16, fua_flag).write(5000, 8);
  const write_log log = parse_write_log(built.bytes());
  const std::vector<crash_state> states = crash_states(log, 400, 3, 5000);
  // One state for the one flush, then the 400 drawn ones; the three writes after the flush show in
  // drawn states alone.
  ASSERT_EQ(states.size(), 1u + 400u);
  // What a state holds of entry 2, each piece as its first sector and its count.
  std::set<std::vector<std::pair<std::uint64_t, std::uint64_t>>> torn_requests;
  std::size_t whole_states = 0;
  for (std::size_t i = 1; i < states.size(); ++i) {
    const crash_state& state = states[i];
    SCOPED_TRACE(state.description);
    // The space after the 0 ends the number. Such a state may hold pieces of entry 0 or nothing,
    // so the checks below would not hold for it.
    if (state.description.starts_with("flush 0 ")) {
      continue;  // drawn before the flush, from the first write alone
    }
    ASSERT_FALSE(state.writes.empty());
    // Entry 0 was flushed before the span began, so it comes first and whole, although its 20
    // sectors would make three pieces.
    EXPECT_EQ(state.writes.front(), (held_write{0, 4, 20}));
    std::vector<held_write> of_entry_2;
    for (const held_write& write : state.writes) {
      if (write.entry == 2) {
        of_entry_2.push_back(write);
      }
      if (write.entry == 3) {
        // Its 16 sectors would be two pieces of 8, so this fails if a FUA request is ever split.
        EXPECT_EQ(write, (held_write{3, 40, 16}));
      }
    }
    // A piece is 4096 / 512 = 8 sectors, so 17 sectors give 8, 8 and 1. The whole request is
    // allowed beside them, from the states drawn of whole requests.
    const std::vector<held_write> pieces = {{2, 12, 8}, {2, 20, 8}, {2, 28, 1}};
    for (const held_write& write : of_entry_2) {
      EXPECT_TRUE(std::find(pieces.begin(), pieces.end(), write) != pieces.end() ||
                  write == (held_write{2, 12, 17}));
    }
    // Entry 4 is exactly one piece long and so always counts as whole. A state gets to the other
    // branch through pieces of entry 2 alone, and `held` is not empty there.
    if (holds_whole_requests(log, state)) {
      ++whole_states;
    } else {
      // Pairs of numbers, since held_write can be compared for equality but has no order for
      // std::set to sort by.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
      held.reserve(of_entry_2.size());
      for (const held_write& write : of_entry_2) {
        held.emplace_back(write.first, write.count);
      }
      torn_requests.insert(held);
    }
  }
  // Half of the 400 draws are of whole requests, and about half of those fall in the span after
  // the flush, so some 100 are expected; 80 leaves room for chance.
  EXPECT_GE(whole_states, 80u);
  // Every non-empty subset of the three pieces shows: each is kept or lost on its own.
  EXPECT_EQ(torn_requests.size(), 7u);
}

// A regular file as look_at() would give it: 0100640 is the type bits of a regular file with the
// permissions 0640. The owner and the group are the same for each file made here, so a test that
// wants others has to set them.
file_seen file(std::vector<unsigned char> bytes, std::uint32_t mode = 0100640,
               std::uint64_t inode = 1) {
  file_seen seen;
  seen.regular = true;
  seen.bytes = std::move(bytes);
  seen.mode = mode;
  seen.owner = 1234;
  seen.group = 5678;
  seen.inode = inode;
  return seen;
}

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15. Patterns of two seeds differ at each
// position, so one cannot pass for part of the other.
std::vector<unsigned char> pattern(std::size_t length, unsigned char seed) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>(seed + i * 7);
  }
  return bytes;
}

TEST(Verdict, ComparesBlockByBlock) {
  // Three whole blocks and a last one of 5 bytes, so that the short block at the end is compared
  // too.
  const std::vector<unsigned char> old = pattern(3 * file_block_size + 5, 1);
  const std::vector<unsigned char> fresh = transformed(old);
  std::vector<unsigned char> torn = old;
  // One whole block new and the others old, which is what a torn file looks like.
  std::copy(fresh.begin(), fresh.begin() + file_block_size, torn.begin());
  std::vector<unsigned char> torn_mid_block = old;
  // One new byte within an old block: that block is neither the old nor the new one, so the file
  // is wrong and not torn.
  torn_mid_block[10] = fresh[10];
  std::vector<unsigned char> torn_tail = old;
  // The 5 bytes at the end are a block of their own, so new ones there make the file torn, not
  // wrong.
  std::copy(fresh.end() - 5, fresh.end(), torn_tail.end() - 5);
  const std::vector<unsigned char> zeros(old.size());

  EXPECT_EQ(compare(old, fresh, fresh, file_block_size), outcome::new_bytes);
  EXPECT_EQ(compare(old, fresh, old, file_block_size), outcome::old_bytes);
  EXPECT_EQ(compare(old, fresh, torn, file_block_size), outcome::torn);
  EXPECT_EQ(compare(old, fresh, torn_tail, file_block_size), outcome::torn);
  EXPECT_EQ(compare(old, fresh, torn_mid_block, file_block_size), outcome::wrong);
  EXPECT_EQ(compare(old, fresh, zeros, file_block_size), outcome::wrong);
  EXPECT_EQ(compare(old, fresh, {}, file_block_size), outcome::wrong);
  // Each block that is there is new, but the length is not, and that alone makes the file wrong.
  EXPECT_EQ(compare(old, fresh, std::span(fresh).first(file_block_size), file_block_size),
            outcome::wrong);
  // With no old file there is nothing to be old or torn, so other bytes than the new ones are
  // wrong.
  EXPECT_EQ(compare(std::nullopt, fresh, fresh, file_block_size), outcome::new_bytes);
  EXPECT_EQ(compare(std::nullopt, fresh, zeros, file_block_size), outcome::wrong);
}

TEST(Verdict, TheTransformIsItsOwnInverse) {
  const std::vector<unsigned char> bytes = pattern(1000, 3);
  EXPECT_EQ(transformed(transformed(bytes)), bytes);
  // A transform that changes nothing would be its own inverse as well, so three fixed bytes pin
  // down what it has to give.
  EXPECT_EQ(transformed(std::vector<unsigned char>{0x00, 0x5A, 0xFF}),
            (std::vector<unsigned char>{0x5A, 0x01, 0x5D}));
}

// `state` is not just a label: the test below builds the directory from how the text begins and
// ends, so a new wording needs its own branch there. `expected` and `allowed` are apart because
// the right bytes can still come with a fault, such as another mode.
struct judged {
  const char* case_name;
  const char* state;
  bool after_run;
  outcome expected;
  bool allowed;
};

// The output of every case as a power cut may leave it, and whether the program allows it.
TEST(Verdict, AllowsOnlyWhatTheProgramPromises) {
  // Two blocks long, so that a torn output has one new and one old; the seeds differ, so the old
  // output cannot be taken for the input.
  const std::vector<unsigned char> old_output = pattern(2 * file_block_size, 9);
  const std::vector<unsigned char> input = pattern(2 * file_block_size, 4);
  // The pairs that differ in after_run alone show what its end changes: the old output of
  // "replace" is allowed before the run has ended and a fault after it, and so are the torn output
  // of "hard-link" and the stray name of "named-temporary". A new output may be gone even after
  // the end, but may not hold zeros.
  const judged cases[] = {
      {"replace", "old", false, outcome::old_bytes, true},
      {"replace", "new", false, outcome::new_bytes, true},
      {"replace", "new", true, outcome::new_bytes, true},
      {"replace", "old", true, outcome::old_bytes, false},
      {"replace", "gone", false, outcome::nothing, false},
      {"replace", "empty", false, outcome::wrong, false},
      {"replace", "torn", false, outcome::torn, false},
      {"replace", "new with another mode", false, outcome::new_bytes, false},
      {"replace", "old with a stray name", false, outcome::old_bytes, false},
      {"replace", "input changed", false, outcome::new_bytes, false},
      {"self", "old", false, outcome::old_bytes, true},
      {"self", "zeros", true, outcome::wrong, false},
      {"named-temporary", "old with a stray name", false, outcome::old_bytes, true},
      {"named-temporary", "old with a stray name", true, outcome::old_bytes, false},
      {"named-temporary", "new with a stray name", false, outcome::new_bytes, false},
      {"new", "gone", false, outcome::nothing, true},
      {"new", "gone", true, outcome::nothing, true},
      {"new", "new", true, outcome::new_bytes, true},
      {"new", "zeros", true, outcome::wrong, false},
      {"new", "new with another mode", false, outcome::new_bytes, false},
      {"new", "gone with a stray name", false, outcome::nothing, false},
      {"new-without-proc", "gone with a stray name", true, outcome::nothing, true},
      {"new-without-proc", "new with a stray name", true, outcome::new_bytes, false},
      {"hard-link", "torn", false, outcome::torn, true},
      {"hard-link", "torn", true, outcome::torn, false},
      {"hard-link", "old", true, outcome::old_bytes, false},
      {"hard-link", "new, the link split off", false, outcome::new_bytes, false},
  };
  for (const judged& c : cases) {
    SCOPED_TRACE(std::string(c.case_name) + ": " + c.state + (c.after_run ? ", after" : ""));
    const run_case* how = find_case(c.case_name);
    ASSERT_NE(how, nullptr);
    const std::string state = c.state;
    // Taken from the beginning of the name, so it covers "new" and "new-without-proc", where no
    // output exists before the run; "named-temporary" does not begin so.
    const bool adds = how->name.starts_with("new");
    // The other cases have no input file: there the output's own old bytes are what gets
    // transformed.
    const bool has_input = how->name == "replace" || adds;
    run_directory before;
    if (has_input) {
      before.input = file(input, 0100600, 2);
    }
    if (!adds) {
      before.output = file(old_output, 0100640, 1);
    }
    if (how->rewrites_in_place) {
      // A copy with the same inode, which is what makes the two names one file.
      before.link = before.output;
    }
    const std::vector<unsigned char> fresh = transformed(has_input ? input : old_output);
    // Starts as the directory was before the run, so a state that begins with "old" needs no
    // branch below.
    run_directory after = before;
    // An added output gets its own mode and inode; the others keep those of the old file.
    // before.output is read just where it was set above.
    file_seen expected_new = adds ? file(fresh, new_output_mode, 3) : *before.output;
    if (adds) {
      // file() gave it the owner and the group of the other files; a new output is expected with 0
      // for both.
      expected_new.owner = expected_new.group = 0;
    }
    expected_new.bytes = fresh;
    if (state.starts_with("new")) {
      after.output = expected_new;
    } else if (state.starts_with("gone")) {
      after.output.reset();
    } else if (state == "empty" || state == "zeros") {
      // Has the mode and the owner of a right output, so that the bytes alone are at fault.
      after.output = expected_new;
      after.output->bytes.assign(state == "empty" ? 0 : fresh.size(), 0);
    } else if (state == "torn") {
      after.output->bytes = old_output;
      std::copy(fresh.begin(), fresh.begin() + file_block_size, after.output->bytes.begin());
    } else if (state == "input changed") {
      after.output = expected_new;
      // The output is the right new one, so the fault can come from the changed input alone.
      after.input->bytes[0] ^= 1;
    }
    if (state.ends_with("another mode")) {
      after.output->mode = 0100600;
    }
    if (state.ends_with("a stray name")) {
      // A name other than input, output and link, as a run cut short could leave it.
      after.other_names.push_back(".scrmbAb3dE9");
    }
    // Comes after the changes to the output, since a rewrite in place shows under both names, and
    // before the split below, which it would undo.
    if (how->rewrites_in_place && after.output) {
      after.link = after.output;
    }
    if (state.ends_with("split off")) {
      // Inode 99 in place of the output's 1: the two names no longer lead to the same file, though
      // the bytes are right.
      after.link->inode = 99;
    }
    const verdict seen = judge(*how, before, after, c.after_run);
    EXPECT_EQ(seen.output, c.expected);
    // Prints the first fault where there is one, and avoids reading faults[0] of an empty list.
    EXPECT_EQ(seen.faults.empty(), c.allowed) << (seen.faults.empty() ? "" : seen.faults[0]);
  }
}

}  // namespace
}  // namespace power_cut
