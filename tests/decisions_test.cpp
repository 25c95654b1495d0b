// The choices that the file handling makes from what it found, as pure functions: whether an
// existing output can be replaced, which causes leave a file to be rewritten where it stands,
// and how much room a write where a file stands must find. Any user runs these; no file system is
// needed.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "posix/causes.hpp"
#include "posix/choice.hpp"
#include "posix/room.hpp"

namespace {

using scramble::posix::after_failure;
using scramble::posix::before_copy;
using scramble::posix::before_rename;
using scramble::posix::bytes_overwritten;
using scramble::posix::bytes_to_allocate;
using scramble::posix::cutting_frees_room;
using scramble::posix::existing_output;
using scramble::posix::extent;
using scramble::posix::file_system_kind;
using scramble::posix::free_room;
using scramble::posix::has_room_for;
using scramble::posix::output_before_rename;
using scramble::posix::overwrite_facts;
using scramble::posix::room_for_copies;
using scramble::posix::way_for;
using scramble::posix::what_follows;

// Two kinds of failure: a call that returned the system's code, and a reason that the program
// found for itself with no call failing. Neither kind decides for the other: a change to the
// row of EPERM changes nothing for a file that does not show what it was given.
TEST(Causes, OnlyThoseThatSayNoCopyCanBeMadeLeadToARewriteInPlace) {
  using scramble::outcome;
  using scramble::reason;
  using scramble::step;
  const struct {
    const char* situation;
    outcome failed;
    after_failure expected;
  } rows[] = {
      {"EACCES", {step::make_new_file, EACCES}, after_failure::rewrite_in_place},
      {"EPERM", {step::give_attributes, EPERM}, after_failure::rewrite_in_place},
      {"EROFS", {step::make_new_file, EROFS}, after_failure::rewrite_in_place},
      {"ENOSPC", {step::write, ENOSPC}, after_failure::rewrite_in_place},
      {"EDQUOT", {step::write, EDQUOT}, after_failure::rewrite_in_place},
      {"EMLINK", {step::move, EMLINK}, after_failure::rewrite_in_place},
      {"EXDEV", {step::move, EXDEV}, after_failure::rewrite_in_place},
      {"EBUSY", {step::move, EBUSY}, after_failure::rewrite_in_place},
      {"ENOSYS", {step::make_new_file, ENOSYS}, after_failure::rewrite_in_place},
      {"EOPNOTSUPP", {step::make_new_file, EOPNOTSUPP}, after_failure::rewrite_in_place},
      {"ENOTSUP", {step::give_attributes, ENOTSUP}, after_failure::rewrite_in_place},
      {"ENOTTY", {step::give_attributes, ENOTTY}, after_failure::rewrite_in_place},
      {"EINVAL", {step::give_attributes, EINVAL}, after_failure::rewrite_in_place},
      {"EIO", {step::write, EIO}, after_failure::fail_run},
      {"EIO at the sync", {step::sync, EIO}, after_failure::fail_run},
      {"ENOMEM", {step::give_attributes, ENOMEM}, after_failure::fail_run},
      {"EFBIG", {step::write, EFBIG}, after_failure::fail_run},
      {"EEXIST", {step::move, EEXIST}, after_failure::fail_run},
      {"ENOENT", {step::move, ENOENT}, after_failure::fail_run},
      {"ECANCELED", {step::write, ECANCELED}, after_failure::fail_run},
      {"no code", {step::look_at_name, 0}, after_failure::fail_run},
      {"-1", {step::write, -1}, after_failure::fail_run},
      {"4095", {step::write, 4095}, after_failure::fail_run},
      {"what a FUSE file system does not show",
       {step::give_attributes, reason::not_shown},
       after_failure::rewrite_in_place},
      {"what the file does not show as given",
       {step::give_attributes, reason::not_given},
       after_failure::rewrite_in_place},
      {"no kind of new file may be made here",
       {step::make_new_file, reason::no_new_file_here},
       after_failure::rewrite_in_place},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(what_follows(row.failed), row.expected) << row.situation;
  }
}

TEST(WayForAnExistingOutput, ANewFileTakesTheNameOnlyWhereItReachesEveryNameAndPath) {
  // Each row changes one fact of a file that a new file can replace.
  constexpr existing_output replaceable{false, true, true, false, false};
  const auto with = [&](auto change) {
    existing_output found = replaceable;
    change(found);
    return found;
  };
  const struct {
    const char* situation;
    existing_output found;
    before_copy expected;
  } rows[] = {
      {"a file of its own, with one name", replaceable, before_copy::make_copy},
      {"reached through another process's descriptor",
       with([](existing_output& f) { f.reached_through_proc = true; }),
       before_copy::rewrite_in_place},
      {"through a descriptor, whatever else is found",
       with([](existing_output& f) { f.reached_through_proc = true, f.name_looked_at = false; }),
       before_copy::rewrite_in_place},
      {"a name that cannot be looked at",
       with([](existing_output& f) { f.name_looked_at = false; }), before_copy::fail},
      {"a name that holds another file now",
       with([](existing_output& f) { f.name_holds_the_file = false; }), before_copy::name_taken},
      {"another name, and another file under this one",
       with([](existing_output& f) { f.name_holds_the_file = false, f.has_other_links = true; }),
       before_copy::name_taken},
      {"a second hard link", with([](existing_output& f) { f.has_other_links = true; }),
       before_copy::rewrite_in_place},
      {"an append-only directory",
       with([](existing_output& f) { f.directory_is_append_only = true; }),
       before_copy::rewrite_in_place},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(way_for(row.found), row.expected) << row.situation;
  }
}

TEST(WayBeforeTheRename, TheCopyTakesTheNameOnlyOfAFileAsCopiedAndMountedNowhereElse) {
  const struct {
    const char* situation;
    output_before_rename seen;
    before_rename expected;
  } rows[] = {
      {"as copied, mounted nowhere else", {true, false}, before_rename::rename},
      {"changed meanwhile", {false, false}, before_rename::rewrite_in_place},
      {"mounted elsewhere, as a mount made during the copy is",
       {true, true},
       before_rename::rewrite_in_place},
      {"changed and mounted elsewhere", {false, true}, before_rename::rewrite_in_place},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(way_for(row.seen), row.expected) << row.situation;
  }
}

// This must stay constexpr: the rows and the std::uint64_t{...} values below convert signed
// products to unsigned inside braces, which the language allows only for constants that fit.
constexpr off_t kib = 1024;

// The expected value is the length of the write less the data it covers. For "a hole and growth",
// 20 KiB are written over 4 KiB of data, which leaves 16 KiB to allocate, although the file was 8
// KiB long. A gap between the old end and the start of the write stays a hole and costs nothing.
TEST(Room, WhatAWriteMustHaveAllocatedAnew) {
  const struct {
    const char* situation;
    std::vector<extent> data;
    // The write covers start up to but not including end, so equal values mean that nothing is
    // written; size is the file's length before the write.
    off_t start, end, size;
    std::uint64_t expected;
  } rows[] = {
      {"a dense file overwritten as long as it is", {{0, 64 * kib}}, 0, 64 * kib, 64 * kib, 0},
      {"a dense file overwritten in part", {{0, 64 * kib}}, 4 * kib, 8 * kib, 64 * kib, 0},
      {"a file that grows", {{0, 4 * kib}}, 0, 10 * kib, 4 * kib, 6 * kib},
      {"an empty file filled", {}, 0, 8 * kib, 0, 8 * kib},
      {"a hole in the middle filled",
       {{0, 4 * kib}, {12 * kib, 16 * kib}},
       0,
       16 * kib,
       16 * kib,
       8 * kib},
      {"a file that is all hole", {}, 0, 16 * kib, 16 * kib, 16 * kib},
      {"a hole and growth", {{0, 4 * kib}}, 0, 20 * kib, 8 * kib, 16 * kib},
      {"a shorter content over a sparse file", {{0, 4 * kib}}, 0, 6 * kib, 16 * kib, 2 * kib},
      {"data before the write does not count",
       {{0, 8 * kib}},
       4 * kib,
       12 * kib,
       12 * kib,
       4 * kib},
      {"data after the write does not count", {{8 * kib, 16 * kib}}, 0, 4 * kib, 16 * kib, 4 * kib},
      {"a write past the end leaves a hole before it", {}, 8 * kib, 12 * kib, 4 * kib, 4 * kib},
      {"nothing written", {{0, 4 * kib}}, 4 * kib, 4 * kib, 4 * kib, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bytes_to_allocate(row.data, row.start, row.end, row.size), row.expected)
        << row.situation;
  }
}

// This is the counterpart of bytes_to_allocate: it counts the part of the write that falls on
// data, not the part that falls on holes or past the end.
TEST(Room, BytesOverwrittenAreTheDataThatTheWriteCovers) {
  const std::vector<extent> data = {{0, 4 * kib}, {12 * kib, 16 * kib}};
  EXPECT_EQ(bytes_overwritten(data, 0, 16 * kib, 16 * kib), std::uint64_t{8 * kib});
  // Both extents are cut by the write: 2 to 4 KiB of the first and 12 to 14 KiB of the second, 2
  // KiB each.
  EXPECT_EQ(bytes_overwritten(data, 2 * kib, 14 * kib, 16 * kib), std::uint64_t{4 * kib});
  EXPECT_EQ(bytes_overwritten(data, 0, 32 * kib, 16 * kib), std::uint64_t{8 * kib})
      << "growth overwrites nothing";
  // The write touches both extents at their borders, so counting an end as inclusive would show
  // here.
  EXPECT_EQ(bytes_overwritten(data, 4 * kib, 12 * kib, 16 * kib), 0u) << "a hole only";
}

// Overwriting 1 MiB of data: the room that copies of it take, by what the file system does and
// what could be told of the file's blocks.
TEST(Room, CopiesOfOverwrittenBytesWhereTheyCannotBeFreedAsTheWriteGoes) {
  constexpr std::uint64_t overwritten = 1 << 20;
  // An empty optional stands for sharing that could not be told, a third state beside shared and
  // not shared.
  const std::optional<bool> unknown;
  // The two results are separate answers, since no room needed does not imply that cutting frees
  // any: the Btrfs file marked not to be copied expects 0 and false. In these rows cutting frees
  // room just where the blocks are known not to be shared; an unknown answer is treated like a
  // shared one.
  const struct {
    const char* situation;
    overwrite_facts facts;
    std::uint64_t room;
    bool frees_by_cutting;
  } rows[] = {
      {"ext4 and the like overwrite in place", {file_system_kind::other, false, false}, 0, true},
      {"in place, blocks that cannot be told", {file_system_kind::other, false, unknown}, 0, false},
      {"Btrfs, the file's own blocks, freed by cutting",
       {file_system_kind::btrfs, false, false},
       0,
       true},
      {"Btrfs, blocks shared with a snapshot, copied twice",
       {file_system_kind::btrfs, false, true},
       2 * overwritten,
       false},
      {"Btrfs, sharing that cannot be told, as if shared",
       {file_system_kind::btrfs, false, unknown},
       2 * overwritten,
       false},
      {"Btrfs, a file marked not to be copied", {file_system_kind::btrfs, true, true}, 0, false},
      {"XFS, the file's own blocks", {file_system_kind::xfs, false, false}, 0, true},
      {"XFS, blocks shared with a copy, copied once",
       {file_system_kind::xfs, false, true},
       overwritten,
       false},
      {"through FUSE, whose sharing cannot be told, as if copied once",
       {file_system_kind::seen_through_another, false, unknown},
       overwritten,
       false},
      {"through overlayfs, blocks of the file's own, freed by cutting",
       {file_system_kind::seen_through_another, false, false},
       0,
       true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(room_for_copies(row.facts, overwritten), row.room) << row.situation;
    EXPECT_EQ(cutting_frees_room(row.facts), row.frees_by_cutting) << row.situation;
  }
}

// The rows agree with this sum: bytes rounded up to whole units, one unit for each extent and two
// more, which together may not exceed the free units. So 8 units need 10 and fit, 8 units and one
// byte need 11 and do not, and 4 units with 4 extents need exactly 10. With the reserve the bound
// is 20: 15 units need 17 and fit, 19 need 21 and do not.
TEST(Room, TheReserveIsOnlyForThoseWhoMayUseIt) {
  // 4 KiB units: 10 free to anyone, 20 with the reserve.
  constexpr std::uint64_t unit = 4096;
  const free_room room{unit, 10, 20};
  const struct {
    const char* situation;
    std::uint64_t bytes;
    std::size_t extents;
    bool may_use_reserve;
    bool expected;
  } rows[] = {
      {"nothing to allocate needs no room", 0, 0, false, true},
      {"what fits with its slack", 8 * unit, 0, false, true},
      {"a unit short once the slack is counted", 9 * unit, 0, false, false},
      {"a part of a unit takes a whole one", 8 * unit + 1, 0, false, false},
      {"a unit of slack for each extent", 4 * unit, 4, false, true},
      {"one extent too many", 4 * unit, 5, false, false},
      {"what fits only in the reserve, for anyone", 15 * unit, 0, false, false},
      {"what fits only in the reserve, for a privileged caller", 15 * unit, 0, true, true},
      {"past the reserve too", 19 * unit, 0, true, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(has_room_for(row.bytes, row.extents, room, row.may_use_reserve), row.expected)
        << row.situation;
  }
  // The counts of 100 mean nothing without a unit to multiply them by, so even one byte is
  // refused, and the right to use the reserve does not change that.
  EXPECT_FALSE(has_room_for(1, 0, free_room{0, 100, 100}, true))
      << "a file system that gives no unit tells nothing of its room";
}

}  // namespace
