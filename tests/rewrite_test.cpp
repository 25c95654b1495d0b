// The write over a file where it stands, over a fake of the platform's calls on the file that
// makes each call fail in turn: once or for good, unmade or made and reported failed, for want
// of room or for another cause. Whatever fails, the write ends all new and finished, or all old
// with its holes, length and metadata put back, unless the file fails for good. Any user runs
// these, on every platform; no file system is needed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <scramble/transform.hpp>

#include "rewrite.hpp"

namespace {

using scramble::before_write_facts;
using scramble::byte_range;
using scramble::file_in_place;
using scramble::may_begin;
using scramble::new_length;
using scramble::old_content;
using scramble::outcome;
using scramble::rewrite_limits;
using scramble::step;
using scramble::write_in_place;

// The fake's own codes for why a call failed.
constexpr scramble::error_code no_room = 28;
constexpr scramble::error_code broken = 5;

enum class failing { unmade, made };

// How the fake fails calls: the `at`-th call on the file (from 1), and `for_good` every one
// after it too.
struct failure_plan {
  int at = 0;  // 0: none
  bool for_good = false;
  failing how = failing::unmade;
  scramble::error_code cause = broken;
};

// A file of bytes, each data or a hole, with metadata that any change moves and a mark of
// whether all of it is synced.
class fake_file final : public file_in_place {
 public:
  fake_file(std::string bytes, std::vector<bool> data, failure_plan plan)
      : bytes_(std::move(bytes)), data_(std::move(data)), plan_(plan) {}

  // Where the platform frees room whenever it runs out and retries only then (POSIX), or
  // waits and retries whatever failed (Windows).
  bool retries_any_failure = false;
  bool cutting_frees_room = false;
  // Every write runs out of room until the file is cut to nothing, as on a file system that
  // frees an old extent only once none of it is in use.
  bool full_until_cut = false;

  outcome reserve(std::uint64_t length) override {
    return call("reserve " + std::to_string(length), [&] { reserved_ = length; });
  }
  outcome write_at(std::span<const unsigned char> piece, std::uint64_t offset) override {
    if (full_until_cut) {
      calls_.push_back("full");
      return {step::write, no_room};
    }
    return call("write " + std::to_string(offset) + "+" + std::to_string(piece.size()), [&] {
      const auto at = static_cast<std::size_t>(offset);
      if (bytes_.size() < at + piece.size()) {
        resize(at + piece.size());
      }
      std::copy(piece.begin(), piece.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
      std::fill_n(data_.begin() + static_cast<std::ptrdiff_t>(at), piece.size(), true);
      changed();
    });
  }
  outcome length(std::uint64_t& length) override {
    return call("length", [&] { length = bytes_.size(); });
  }
  outcome set_length(std::uint64_t length) override {
    return call("set length " + std::to_string(length), [&] {
      full_until_cut = full_until_cut && length > 0;
      resize(static_cast<std::size_t>(length));
      changed();
    });
  }
  outcome make_hole(std::uint64_t from, std::uint64_t to) override {
    return call("hole " + std::to_string(from) + "-" + std::to_string(to), [&] {
      for (auto at = static_cast<std::size_t>(from); at < to && at < bytes_.size(); ++at) {
        bytes_[at] = '\0';
        data_[at] = false;
      }
      changed();
    });
  }
  outcome finish() override {
    return call("finish", [&] { synced_ = true; });
  }
  outcome finish_undo() override {
    return call("finish undo", [&] {
      metadata_changed_ = false;
      synced_ = true;
    });
  }
  bool ready_to_try_again(const outcome& failed) override {
    return retries_any_failure || failed.cause() == no_room;
  }
  bool cutting_frees_room_for(const outcome& failed) override {
    return cutting_frees_room && !failed && failed.cause() == no_room;
  }

  const std::string& bytes() const { return bytes_; }
  const std::vector<bool>& data() const { return data_; }
  bool synced() const { return synced_; }
  bool metadata_changed() const { return metadata_changed_; }
  std::optional<std::uint64_t> reserved() const { return reserved_; }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  template <typename Effect>
  outcome call(std::string name, Effect effect) {
    const int number = static_cast<int>(calls_.size()) + 1;
    calls_.push_back(std::move(name));
    const bool fails =
        plan_.at > 0 && (number == plan_.at || (plan_.for_good && number > plan_.at));
    if (!fails || plan_.how == failing::made) {
      effect();
    }
    return fails ? outcome{step::write, plan_.cause} : outcome{};
  }
  void resize(std::size_t length) {
    bytes_.resize(length, '\0');
    data_.resize(length, false);
  }
  void changed() {
    synced_ = false;
    metadata_changed_ = true;
  }

  std::string bytes_;
  std::vector<bool> data_;
  failure_plan plan_;
  bool synced_ = true;
  bool metadata_changed_ = false;
  std::optional<std::uint64_t> reserved_;
  std::vector<std::string> calls_;
};

// What a file holds, told briefly: which of the two, or neither.
std::string holding(const std::string& bytes, const std::string& old_bytes,
                    const std::string& new_bytes) {
  if (bytes == new_bytes) {
    return "the new bytes";
  }
  return bytes == old_bytes ? "the old bytes" : std::to_string(bytes.size()) + " other bytes";
}

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

constexpr rewrite_limits limits{1000, 3, 3};

// A file of `length` bytes, data where `data` says, zeros elsewhere, filled with `fill`.
struct file_before {
  std::string bytes;
  std::vector<bool> data;
  std::vector<byte_range> ranges;
};

file_before file_of(std::size_t length, char fill, const std::vector<byte_range>& ranges) {
  file_before file{std::string(length, '\0'), std::vector<bool>(length, false), ranges};
  for (const byte_range& range : ranges) {
    for (auto at = static_cast<std::size_t>(range.start); at < range.end; ++at) {
      file.bytes[at] = fill;
      file.data[at] = true;
    }
  }
  return file;
}

struct write_case {
  const char* situation;
  file_before before;
  std::string content;
  std::uint64_t start;
  new_length ends;
  // The output is the file read, so that the undo makes the old bytes again from the new.
  bool old_bytes_made_from_content = false;
};

// What a run writes over the file that it read.
std::string transformed(std::string bytes) {
  scramble::transform_block_at(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), 0);
  return bytes;
}

std::vector<write_case> write_cases() {
  return {
      {"the same length", file_of(2500, 'o', {{0, 2500}}), std::string(2500, 'n'), 0,
       new_length::content},
      {"longer", file_of(2500, 'o', {{0, 2500}}), std::string(3700, 'n'), 0, new_length::content},
      {"shorter", file_of(2500, 'o', {{0, 2500}}), std::string(1200, 'n'), 0, new_length::content},
      {"empty", file_of(2500, 'o', {{0, 2500}}), std::string(), 0, new_length::content},
      {"over holes, inside and at the end", file_of(6000, 'o', {{0, 1500}, {3000, 3500}}),
       std::string(6000, 'n'), 0, new_length::content},
      {"from an offset, inside the file, its end kept", file_of(5000, 'o', {{0, 5000}}),
       std::string(2000, 'n'), 1000, new_length::kept},
      {"from an offset, past the end", file_of(2000, 'o', {{0, 2000}}), std::string(2000, 'n'),
       1000, new_length::kept},
      {"the file read, its old bytes made again from the new", file_of(2500, 'o', {{0, 2500}}),
       transformed(file_of(2500, 'o', {{0, 2500}}).bytes), 0, new_length::content, true},
  };
}

// The file as a successful write leaves it.
std::string written(const write_case& c) {
  std::string bytes = c.before.bytes;
  const auto start = static_cast<std::size_t>(c.start);
  if (c.ends == new_length::content) {
    bytes.resize(start + c.content.size(), '\0');
  } else {
    bytes.resize(std::max(bytes.size(), start + c.content.size()), '\0');
  }
  bytes.replace(start, c.content.size(), c.content);
  return bytes;
}

old_content old_of(const write_case& c) {
  const auto start = static_cast<std::size_t>(c.start);
  // A write that ends the file at its new bytes may cut off all that follows them.
  const std::size_t end = c.ends == new_length::content
                              ? c.before.bytes.size()
                              : std::min(c.before.bytes.size(), start + c.content.size());
  const std::size_t kept = end - std::min(start, end);
  old_content old;
  old.start = c.start;
  old.length = c.before.bytes.size();
  old.bytes_are_transform_of_content = c.old_bytes_made_from_content;
  if (!old.bytes_are_transform_of_content) {
    old.bytes = bytes_of(c.before.bytes).subspan(start, kept);
  }
  for (const byte_range& range : c.before.ranges) {
    if (range.end > c.start) {
      old.data.push_back({std::max(range.start, c.start), range.end});
    }
  }
  return old;
}

struct run_result {
  bool done;
  fake_file file;
};

run_result run(const write_case& c, failure_plan plan, bool retries_any, bool cutting_frees) {
  fake_file file(c.before.bytes, c.before.data, plan);
  file.retries_any_failure = retries_any;
  file.cutting_frees_room = cutting_frees;
  const old_content old = old_of(c);
  const bool done = write_in_place(file, bytes_of(c.content), old, c.ends, limits);
  return {done, file};
}

// Each case, with each call of a run without failures made to fail in turn, each way, and on
// both kinds of platform: the result is all new and finished, or all old, holes and metadata
// too, and synced; where the file fails for good, never reported written unless it is.
TEST(WriteInPlace, EndsAllNewOrAllOldWhicheverCallFails) {
  for (const write_case& c : write_cases()) {
    SCOPED_TRACE(c.situation);
    const std::size_t calls = run(c, {}, false, false).file.calls().size();
    ASSERT_GT(calls, 0u);
    for (const bool retries_any : {false, true}) {
      for (const bool cutting_frees : {false, true}) {
        for (const scramble::error_code cause : {broken, no_room}) {
          for (const failing how : {failing::unmade, failing::made}) {
            for (const bool for_good : {false, true}) {
              // Past the calls of a run without failures, the retries' own calls.
              for (int at = 1; at <= static_cast<int>(calls) + 12; ++at) {
                SCOPED_TRACE("call " + std::to_string(at) + (for_good ? " on" : " once") +
                             (how == failing::made ? ", made" : ", unmade") +
                             (cause == no_room ? ", out of room" : ", broken") +
                             (retries_any ? ", any failure retried" : "") +
                             (cutting_frees ? ", cutting frees room" : ""));
                const run_result r = run(c, {at, for_good, how, cause}, retries_any, cutting_frees);
                const std::string held = holding(r.file.bytes(), c.before.bytes, written(c));
                if (r.done) {
                  EXPECT_EQ(held, "the new bytes");
                  EXPECT_TRUE(r.file.synced()) << "reported written before its last sync";
                } else if (!for_good) {
                  EXPECT_EQ(held, "the old bytes");
                  EXPECT_TRUE(r.file.data() == c.before.data) << "its holes not put back";
                  EXPECT_FALSE(r.file.metadata_changed()) << "its metadata not put back";
                  EXPECT_TRUE(r.file.synced()) << "the undo not synced";
                }
              }
            }
          }
        }
      }
    }
  }
}

// A failure that passes, once retried, ends with the new bytes; a broken file on a platform
// that only retries where room can be freed fails at once.
TEST(WriteInPlace, FailureThatPassesIsRetried) {
  const write_case c = write_cases()[0];
  const struct {
    const char* situation;
    scramble::error_code cause;
    bool retries_any;
    bool done;
  } rows[] = {
      {"out of room, where syncing frees it", no_room, false, true},
      {"broken, where any failure may pass", broken, true, true},
      {"broken, where only room is freed", broken, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    // The second write, of the second piece.
    const run_result r = run(c, {2, false, failing::unmade, row.cause}, row.retries_any, false);
    EXPECT_EQ(r.done, row.done);
    EXPECT_EQ(holding(r.file.bytes(), c.before.bytes, written(c)),
              row.done ? "the new bytes" : "the old bytes");
  }
}

// The new bytes are finished once, after the last of them and the new length; a finish that
// fails has every piece written again before the next. A growing write reserves its room
// before its first byte, and where no room can be reserved, nothing is written.
TEST(WriteInPlace, CallsComeInTheirOrder) {
  const auto cases = write_cases();
  const struct {
    const char* situation;
    const write_case& c;
    failure_plan plan;
    bool done;
    std::vector<std::string> calls;
  } rows[] = {
      {"the same length",
       cases[0],
       {},
       true,
       {"write 0+1000", "write 1000+1000", "write 2000+500", "finish"}},
      {"shorter",
       cases[2],
       {},
       true,
       {"write 0+1000", "write 1000+200", "set length 1200", "finish"}},
      {"longer",
       cases[1],
       {},
       true,
       {"reserve 3700", "write 0+1000", "write 1000+1000", "write 2000+1000", "write 3000+700",
        "finish"}},
      {"a failed finish",
       cases[0],
       {4, false, failing::unmade, no_room},
       true,
       {"write 0+1000", "write 1000+1000", "write 2000+500", "finish", "write 0+1000",
        "write 1000+1000", "write 2000+500", "finish"}},
      {"no room to reserve",
       cases[1],
       {1, true, failing::unmade, no_room},
       false,
       {"reserve 3700"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    const run_result r = run(row.c, row.plan, false, false);
    EXPECT_EQ(r.done, row.done);
    EXPECT_EQ(r.file.calls(), row.calls);
    if (!row.done) {
      EXPECT_EQ(holding(r.file.bytes(), row.c.before.bytes, written(row.c)), "the old bytes");
      EXPECT_FALSE(r.file.metadata_changed());
    }
  }
}

// Where room runs out that only cutting the file frees, the file is cut at the start of the
// write and written from there, as `cat` writes it; where it is not its own to cut, it is put
// back.
TEST(WriteInPlace, RoomThatOnlyCuttingFreesIsFreedByCutting) {
  const write_case c = write_cases()[0];
  for (const bool cutting_frees : {true, false}) {
    SCOPED_TRACE(cutting_frees ? "its blocks its own" : "its blocks shared");
    fake_file file(c.before.bytes, c.before.data, {});
    file.cutting_frees_room = cutting_frees;
    file.full_until_cut = true;
    const old_content old = old_of(c);
    EXPECT_EQ(write_in_place(file, bytes_of(c.content), old, c.ends, limits), cutting_frees);
    EXPECT_EQ(holding(file.bytes(), c.before.bytes, written(c)),
              cutting_frees ? "the new bytes" : "the old bytes");
    const auto cut = std::find(file.calls().begin(), file.calls().end(), "set length 0");
    EXPECT_EQ(cut != file.calls().end(), cutting_frees);
  }
}

// Whether a write may begin: only where all that it may change can be put back, and nothing
// known already makes it fail.
TEST(WriteInPlace, BeginsOnlyWhereItCanBeUndone) {
  const before_write_facts all_told{true, true, true, false, true};
  EXPECT_TRUE(may_begin(all_told));
  const struct {
    const char* situation;
    bool before_write_facts::*fact;
    bool value;
  } rows[] = {
      {"the old bytes could not all be read", &before_write_facts::old_bytes_read, false},
      {"where they are holes cannot be told", &before_write_facts::holes_known, false},
      {"past the file-size limit", &before_write_facts::within_file_size_limit, false},
      {"an append-only file", &before_write_facts::append_only, true},
      {"no room for the holes filled or the growth", &before_write_facts::has_room, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    before_write_facts found = all_told;
    found.*row.fact = row.value;
    EXPECT_FALSE(may_begin(found));
  }
}

}  // namespace
