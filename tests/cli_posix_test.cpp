// Ways to make a run fail, and file attributes, that only POSIX systems offer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher_posix.hpp"
#include "posix_files.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

const std::string text = "Some text that must never be lost.\n";

TEST(SpecialOutputs, DeviceIsWrittenAndStaysADevice) {
  const sandbox box;
  box.write("a.txt", text);
  const run_result result = run_scramble(box.path(), {"a.txt", "/dev/null"});
  expect_clean_success(result);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}}));
}

TEST(FileSizeLimit, WriteCutShortKeepsTheTarget) {
  const std::string large = expected::all_byte_values(std::size_t{64} << 10);
  struct row {
    const char* name;
    file_tree before;
    std::vector<std::string> arguments;
    std::string reported;
  };
  const row rows[] = {
      {"in place", {{"f", large}}, {"f"}, "f"},
      {"existing output", {{"f", large}, {"out", text}}, {"f", "out"}, "out"},
      {"new output", {{"f", large}}, {"f", "out"}, "out"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.create(r.before);
    posix_run_options limited;
    limited.file_size_limit = 4096;
    expect_clean_failure(run_scramble(box.path(), r.arguments, limited),
                         expected::write_failure(r.reported));
    EXPECT_EQ(box.contents(), r.before);
  }
}

// The address space that a run needs besides its block, to 64 KiB: the smallest limit under
// which an empty file is still copied.
// A file rewritten where it stands is put back to its old length should the rewrite fail,
// which a file-size limit below that length would forbid: such a file is not begun, even where
// the new content is short enough.
TEST(FileSizeLimit, FileThatCouldNotBePutBackIsNotBegun) {
  const std::string large = expected::all_byte_values(std::size_t{64} << 10);
  const sandbox box;
  box.create({{"in", text}, {"out", large}});
  fs::create_hard_link(box / "out", box / "second-name");
  const struct stat before = status_of(box / "out");
  posix_run_options limited;
  limited.file_size_limit = 4096;
  expect_clean_failure(run_scramble(box.path(), {"in", "out"}, limited),
                       expected::write_failure("out"));
  EXPECT_EQ(box.contents(), (file_tree{{"in", text}, {"out", large}, {"second-name", large}}));
  const struct stat after = status_of(box / "out");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the file was written";
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the file was changed";
}

rlim_t address_space_besides_block(const sandbox& box) {
  box.write("empty", "");
  const auto copies_within = [&](rlim_t limit) {
    posix_run_options limited;
    limited.address_space_limit = limit;
    return run_scramble(box.path(), {"empty", "empty-copy"}, limited).exit_status == 0;
  };
  rlim_t too_little = 0;
  rlim_t enough = 64 << 20;
  EXPECT_TRUE(copies_within(enough));
  while (enough - too_little > (64 << 10)) {
    const rlim_t middle = too_little + (enough - too_little) / 2;
    if (copies_within(middle)) {
      enough = middle;
    } else {
      too_little = middle;
    }
  }
  fs::remove(box / "empty");
  fs::remove(box / "empty-copy");
  return enough;
}

TEST(Memory, AllocationFailureIsReported) {
  if (is_sanitized()) {
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  }
  if (runs_emulated()) {
    GTEST_SKIP() << "an address-space limit binds the emulator too, which reserves room for its "
                    "code cache and fails at random to load the program under a limit near its "
                    "needs, so no limit measures the program's own";
  }
  const sandbox box;
  const rlim_t besides_block = address_space_besides_block(box);
  // One size for each way a block is allocated: mapped with its pages in place, and on huge
  // pages. Each run gets room for everything but half its block.
  for (const std::uintmax_t size : {std::uintmax_t{512} << 10, std::uintmax_t{256} << 20}) {
    SCOPED_TRACE(size);
    box.write("big", "");
    fs::resize_file(box / "big", size);
    posix_run_options limited;
    limited.address_space_limit = besides_block + size / 2;
    expect_clean_failure(run_scramble(box.path(), {"big", "out"}, limited),
                         expected::memory("big"));
    EXPECT_EQ(box.contents().count("out"), 0u);
  }
}

// The largest file that fits, 2^31 - 1 bytes, is scrambled whole: written into a pipe that the
// test reads, so that nothing of its size lands on a disk.
TEST(Memory, LargestFileThatFitsIsScrambled) {
  constexpr std::size_t largest = (std::size_t{1} << 31) - 1;
  const sandbox box;
  box.write("sparse", "");
  fs::resize_file(box / "sparse", largest);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  posix_run_options options;
  options.descriptors = {{3, ends[1]}};
  started_run run(box.path(), {"sparse", "/dev/fd/3"}, options);
  ::close(ends[1]);
  // Zeros become 0x5A + p at offset p: one period of 256, repeated.
  std::vector<char> piece(std::size_t{1} << 20);
  std::vector<char> expected(piece.size() + 256);
  for (std::size_t offset = 0; offset < expected.size(); ++offset) {
    expected[offset] = static_cast<char>(0x5A + offset);
  }
  std::size_t received = 0;
  std::optional<std::size_t> first_wrong;
  for (ssize_t count; (count = ::read(ends[0], piece.data(), piece.size())) != 0;) {
    if (count < 0) {
      ASSERT_EQ(errno, EINTR);
      continue;
    }
    const auto length = static_cast<std::size_t>(count);
    if (!first_wrong &&
        !std::equal(piece.begin(), piece.begin() + count,
                    expected.begin() + static_cast<std::ptrdiff_t>(received % 256))) {
      first_wrong = received;
    }
    received += length;
  }
  ::close(ends[0]);
  expect_clean_success(run.wait());
  EXPECT_EQ(received, largest);
  EXPECT_FALSE(first_wrong) << "other bytes than expected in the piece from " << *first_wrong;
  EXPECT_EQ(fs::file_size(box / "sparse"), largest);
}

TEST(SymbolicLinks, TheLinkStaysAndItsTargetIsReplaced) {
  struct row {
    const char* name;
    file_tree files;
    std::vector<std::pair<std::string, std::string>> links;  // link name, what it points to
    std::vector<std::string> arguments;
    file_tree after;
  };
  const row rows[] = {
      {"output is a link",
       {{"a.txt", text}, {"real", "old"}},
       {{"link", "real"}},
       {"a.txt", "link"},
       {{"a.txt", text}, {"real", scrambled(text)}, {"link", "-> real"}}},
      {"in place through a link",
       {{"real", text}},
       {{"link", "real"}},
       {"link"},
       {{"real", scrambled(text)}, {"link", "-> real"}}},
      {"a chain of relative links across directories",
       {{"a.txt", text}, {"d/", ""}, {"d/e/", ""}, {"d/e/real", "old"}},
       {{"first", "d/second"}, {"d/second", "e/real"}},
       {"a.txt", "first"},
       {{"a.txt", text},
        {"d/", ""},
        {"d/e/", ""},
        {"d/e/real", scrambled(text)},
        {"first", "-> d/second"},
        {"d/second", "-> e/real"}}},
      {"a dangling link creates its target",
       {{"a.txt", text}},
       {{"link", "new"}},
       {"a.txt", "link"},
       {{"a.txt", text}, {"new", scrambled(text)}, {"link", "-> new"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.create(r.files);
    for (const auto& [link, target] : r.links) {
      fs::create_symlink(target, box / link);
    }
    const run_result result = run_scramble(box.path(), r.arguments);
    expect_clean_success(result);
    EXPECT_EQ(box.contents(), r.after);
  }
}

TEST(SymbolicLinks, LoopsAreFailures) {
  const sandbox box;
  box.write("a.txt", text);
  fs::create_symlink("loop2", box / "loop1");
  fs::create_symlink("loop1", box / "loop2");
  const file_tree before = box.contents();
  expect_clean_failure(run_scramble(box.path(), {"loop1", "out"}), expected::missing_file("loop1"));
  expect_clean_failure(run_scramble(box.path(), {"a.txt", "loop1"}),
                       expected::write_failure("loop1"));
  EXPECT_EQ(box.contents(), before);
}

// A chain of as many symbolic links as the kernel follows in one path is followed, as
// `cat > l1` follows it; one link more is refused, as the kernel refuses it, with nothing made.
TEST(SymbolicLinks, ChainAsLongAsTheKernelFollowsIsFollowed) {
  constexpr int kernel_limit = 40;
  for (const int links : {kernel_limit, kernel_limit + 1}) {
    SCOPED_TRACE(std::to_string(links) + " links");
    const sandbox box;
    box.write("in", text);
    box.write("f", "old");
    file_tree after{{"in", text}, {"f", links <= kernel_limit ? scrambled(text) : "old"}};
    for (int link = 1; link <= links; ++link) {
      const std::string name = 'l' + std::to_string(link);
      const std::string target = link == links ? std::string("f") : 'l' + std::to_string(link + 1);
      fs::create_symlink(target, box / name);
      after[name] = "-> " + target;
    }
    const run_result result = run_scramble(box.path(), {"in", "l1"});
    if (links <= kernel_limit) {
      expect_clean_success(result);
    } else {
      expect_clean_failure(result, expected::write_failure("l1"));
    }
    EXPECT_EQ(box.contents(), after);
  }
}

// A file with set-ID or sticky bits is replaced by an identical new file, given the same bits
// once its bytes are written, as its owner may give them.
TEST(Attributes, SetIdAndStickyFileIsReplacedWithItsBits) {
  for (const mode_t mode : {mode_t{04755}, mode_t{02755}, mode_t{01755}, mode_t{07755}}) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
    const sandbox box;
    box.write("f", text);
    ASSERT_EQ(::chmod((box / "f").c_str(), mode), 0);
    ASSERT_EQ(mode_of(box / "f"), mode) << "the bits cannot be given here";
    const ino_t before = status_of(box / "f").st_ino;
    expect_clean_success(run_scramble(box.path(), {"f"}));
    EXPECT_EQ(box.contents(), (file_tree{{"f", scrambled(text)}}));
    EXPECT_NE(status_of(box / "f").st_ino, before) << "not replaced";
    EXPECT_EQ(mode_of(box / "f"), mode);
  }
}

TEST(Attributes, ReplacedFileKeepsItsMode) {
  for (const mode_t mode : std::initializer_list<mode_t>{0600, 0604, 0750, 02755}) {
    SCOPED_TRACE(mode);
    const sandbox box;
    box.write("f", text);
    fs::permissions(box / "f", static_cast<fs::perms>(mode));
    ASSERT_EQ(run_scramble(box.path(), {"f"}).exit_status, 0);
    EXPECT_EQ(mode_of(box / "f"), mode);
    EXPECT_EQ(box.contents(), (file_tree{{"f", scrambled(text)}}));
  }
}

TEST(Attributes, NewOutputFollowsTheUmask) {
  for (const mode_t mask : std::initializer_list<mode_t>{0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    const sandbox box;
    box.write("f", text);
    posix_run_options options;
    options.umask = mask;
    ASSERT_EQ(run_scramble(box.path(), {"f", "out"}, options).exit_status, 0);
    EXPECT_EQ(mode_of(box / "out"), 0666 & ~mask);
  }
}

TEST(Attributes, ReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  const sandbox box;
  box.write("f", text);
  ASSERT_EQ(::chown((box / "f").c_str(), nobody_id, nobody_id), 0);
  ASSERT_EQ(::chmod((box / "f").c_str(), 04640), 0);
  ASSERT_EQ(run_scramble(box.path(), {"f"}).exit_status, 0);
  struct stat info {};
  ASSERT_EQ(::stat((box / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody_id);
  EXPECT_EQ(info.st_gid, nobody_id);
  EXPECT_EQ(info.st_mode & 07777, 04640u);
  EXPECT_EQ(box.read("f"), scrambled(text));
}

// Runs as the user without privileges, in a directory that lets anyone create files, so that
// only the files' own modes can stop them.
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> place = place_for_unprivileged_runs();
    if (!place) {
      GTEST_SKIP() << "no directory that an unprivileged user may search";
    }
    box.emplace(*place);
    fs::permissions(box->path(), fs::perms::all);
  }

  std::optional<sandbox> box;
};

TEST_F(Permissions, ReadOnlyTargetIsRefused) {
  box->write("a.txt", text);
  box->write("ro", "read-only");
  fs::permissions(*box / "a.txt", static_cast<fs::perms>(0644));
  fs::permissions(*box / "ro", static_cast<fs::perms>(0444));
  expect_clean_failure(run_scramble(box->path(), {"a.txt", "ro"}, unprivileged()),
                       expected::write_failure("ro"));
  EXPECT_EQ(box->contents(), (file_tree{{"a.txt", text}, {"ro", "read-only"}}));
}

TEST_F(Permissions, UnreadableInputIsReportedMissing) {
  box->write("secret", text);
  fs::permissions(*box / "secret", fs::perms::none);
  expect_clean_failure(run_scramble(box->path(), {"secret", "out"}, unprivileged()),
                       expected::missing_file("secret"));
  EXPECT_EQ(mode_of(*box / "secret"), 0u);
  // Readable again, so that a test run by an ordinary user can look at what it holds.
  fs::permissions(*box / "secret", fs::perms::owner_read);
  EXPECT_EQ(box->contents(), (file_tree{{"secret", text}}));
}

TEST(Names, LongestFileNameIsRewrittenInPlace) {
  const sandbox box;
  const std::string name(255, 'n');
  box.write(name, text);
  const run_result result = run_scramble(box.path(), {name});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(box.contents(), (file_tree{{name, scrambled(text)}}));
}

TEST(Names, LongAbsoluteOutputPathIsWritten) {
  const sandbox box;
  box.write("f", text);
  // An absolute path of 4088 bytes, which the system accepts, in a directory whose own path
  // leaves no room for a temporary name beside the output's.
  constexpr std::size_t directory_length = 4084;
  fs::path directory = box.path();
  while (directory.native().size() + 1 + 200 < directory_length - 20) {
    directory /= std::string(200, 'd');
  }
  directory /= std::string(directory_length - directory.native().size() - 1, 'e');
  fs::create_directories(directory);
  const fs::path output = directory / "out";
  ASSERT_EQ(output.native().size(), 4088u);
  expect_clean_success(run_scramble(box.path(), {"f", output.string()}));
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{output.filename().string()});
  EXPECT_EQ(box.read(output.lexically_relative(box.path()).string()), scrambled(text));
}

// A link is followed from the directory that holds it, as the kernel follows it: a link deep
// in the tree whose target, joined to the link's own directory, would be longer than any
// path the system accepts is still written, as `cat > LINK` writes it.
TEST(Names, LinkWhoseJoinedPathIsTooLongIsFollowed) {
  const sandbox box;
  box.write("f", text);
  fs::path deep;
  for (int level = 0; level < 14; ++level) {
    deep /= std::string(250, 'e');
  }
  fs::create_directories(box / deep);
  box.write((deep / "t").string(), "old\n");
  std::string target;
  for (int step = 0; step < 450; ++step) {
    target += "./";
  }
  target += "t";
  fs::create_symlink(target, box / deep / "link");
  ASSERT_GT((box / deep).native().size() + 1 + target.size(), std::size_t{PATH_MAX});
  expect_clean_success(run_scramble(box.path(), {"f", (deep / "link").string()}));
  EXPECT_EQ(box.read((deep / "t").string()), scrambled(text));
  EXPECT_TRUE(fs::is_symlink(box / deep / "link"));
}

TEST(Messages, OutputThatNobodyReadsStillEndsWithStatusOne) {
  const sandbox box;
  posix_run_options options;
  options.output_unread = true;
  const run_result result = run_scramble(box.path(), {"missing"}, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "");
}

// A message printed into a file that the failed run leaves as it was would change that file:
// where standard output is the input or the output, the status alone tells. Any other file
// on standard output takes the message.
TEST(Messages, StandardOutputThatIsAFileOfTheRunIsLeftAsItWas) {
  const struct {
    const char* situation;
    std::vector<std::string> arguments;
    std::string standard_output;  // the file open as the run's standard output
    std::string printed;          // what that file holds after the run, past its old bytes
  } rows[] = {
      {"the output, the input missing", {"missing", "out"}, "out", ""},
      {"the output by its descriptor, the input missing", {"missing", "/dev/stdout"}, "out", ""},
      {"the input, the output a directory", {"f", "dir"}, "f", ""},
      {"another file", {"f", "dir"}, "log", expected::write_failure("dir")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    const sandbox box;
    const file_tree before = {{"f", text}, {"out", text}, {"log", text}, {"dir/", ""}};
    box.create(before);
    const int standard_output = ::open((box / row.standard_output).c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(standard_output, 0);
    posix_run_options options;
    options.descriptors = {{STDOUT_FILENO, standard_output}};
    const run_result result = run_scramble(box.path(), row.arguments, options);
    ::close(standard_output);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "");
    file_tree after = before;
    after[row.standard_output] += row.printed;
    EXPECT_EQ(box.contents(), after);
  }
}

TEST(Attributes, GroupOfASetGroupIdDirectoryIsNotTaken) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a directory to another group";
  }
  const sandbox box;
  box.create({{"shared/", ""}});
  ASSERT_EQ(::chown((box / "shared").c_str(), 0, nobody_id), 0);
  ASSERT_EQ(::chmod((box / "shared").c_str(), 02775), 0);
  box.write("shared/f", text);
  ASSERT_EQ(::chown((box / "shared/f").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((box / "shared/f").c_str(), 0660), 0);
  expect_clean_success(run_scramble(box.path(), {"shared/f"}));
  const struct stat after = status_of(box / "shared/f");
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_gid, 0u) << "the directory's group would gain access";
  EXPECT_EQ(after.st_mode & 07777, 0660u);
  EXPECT_EQ(box.read("shared/f"), scrambled(text));
}

// A user who may write a file but cannot give a new one its owner or group: the file is
// rewritten where it is, keeping all three.
TEST(Attributes, OwnerAndGroupThatCannotBeGivenAreKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to prepare files of other users";
  }
  constexpr uid_t writer = 4243;
  constexpr gid_t team = 4242;
  struct row {
    const char* name;
    uid_t owner;
    gid_t group;
    std::vector<gid_t> writer_groups;
  };
  const row rows[] = {
      {"a member of the file's group who is not its owner", nobody_id, team, {team}},
      {"the owner, who is not a member of the file's group", writer, team, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), fs::perms::all);
    box.write("f", text);
    ASSERT_EQ(::chown((box / "f").c_str(), r.owner, r.group), 0);
    ASSERT_EQ(::chmod((box / "f").c_str(), 0666), 0);
    posix_run_options options;
    options.user = user_identity{writer, writer, r.writer_groups};
    expect_clean_success(run_scramble(box.path(), {"f"}, options));
    const struct stat after = status_of(box / "f");
    EXPECT_EQ(after.st_uid, r.owner);
    EXPECT_EQ(after.st_gid, r.group);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(box.contents(), (file_tree{{"f", scrambled(text)}}));
  }
}

// A set-group-ID file whose owner is not in its group: a write clears the bit, and its owner
// cannot set it again, so the file is refused where it would be rewritten in place or written
// through a descriptor, and keeps its bytes and its bit.
TEST(Attributes, SetGroupIdFileOfAnOwnerOutsideItsGroupIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file a group its owner is not in";
  }
  constexpr uid_t owner = 4243;
  constexpr gid_t team = 4242;
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    bool through_descriptor;
  };
  const row rows[] = {
      {"in place", {"f"}, false},
      {"through a descriptor", {"in", "/dev/fd/3"}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), fs::perms::all);
    box.write("in", text);
    box.write("f", text);
    fs::permissions(box / "in", static_cast<fs::perms>(0644));
    ASSERT_EQ(::chown((box / "f").c_str(), owner, team), 0);
    ASSERT_EQ(::chmod((box / "f").c_str(), 02775), 0);
    posix_run_options options;
    options.user = user_identity{owner, owner, {}};
    int descriptor = -1;
    if (r.through_descriptor) {
      descriptor = ::open((box / "f").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(descriptor, 0);
      options.descriptors = {{3, descriptor}};
    }
    const run_result result = run_scramble(box.path(), r.arguments, options);
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    expect_clean_failure(result, expected::write_failure(r.arguments.back()));
    EXPECT_EQ(box.contents(), (file_tree{{"f", text}, {"in", text}}));
    EXPECT_EQ(mode_of(box / "f"), 02775u) << "the bit was cleared";
  }
}

// Without the right to create files in the output's directory, a file that may be written is
// rewritten where it is; a write that fails puts the old bytes back.
TEST(Directories, WritableFileInADirectoryThatCannotBeWritten) {
  const std::string large = expected::all_byte_values(std::size_t{64} << 10);
  const std::string short_old = "short";
  struct row {
    const char* name;
    file_tree before;
    std::vector<std::string> arguments;
    std::optional<rlim_t> file_size_limit;
    file_tree after;  // empty when the run must fail and change nothing
    mode_t mode = 0644;
  };
  const row rows[] = {
      {"in place", {{"f", large}}, {"f"}, {}, {{"f", scrambled(large)}}},
      {"over a longer output",
       {{"f", text}, {"out", large}},
       {"f", "out"},
       {},
       {{"f", text}, {"out", scrambled(text)}}},
      {"over a shorter output",
       {{"f", large}, {"out", short_old}},
       {"f", "out"},
       {},
       {{"f", large}, {"out", scrambled(large)}}},
      {"in place, cut short", {{"f", large}}, {"f"}, 4096, {}},
      {"over a shorter output, cut short",
       {{"f", large}, {"out", short_old}},
       {"f", "out"},
       4096,
       {}},
      // A write clears the set-ID bits, which the file's owner sets again.
      {"set-ID bits", {{"f", large}}, {"f"}, {}, {{"f", scrambled(large)}}, 06755},
      {"set-ID bits, cut short", {{"f", large}}, {"f"}, 4096, {}, 06755},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    box.create(r.before);
    for (const auto& [name, content] : r.before) {
      give_to_unprivileged(box / name);
      ASSERT_EQ(::chmod((box / name).c_str(), r.mode), 0);
    }
    const ino_t inode = status_of(box / r.arguments.back()).st_ino;
    give_to_unprivileged(box.path());
    fs::permissions(box.path(), static_cast<fs::perms>(0555));
    posix_run_options options = unprivileged();
    options.file_size_limit = r.file_size_limit;
    const run_result result = run_scramble(box.path(), r.arguments, options);
    fs::permissions(box.path(), fs::perms::owner_all);
    if (r.after.empty()) {
      expect_clean_failure(result, expected::write_failure(r.arguments.back()));
      EXPECT_EQ(box.contents(), r.before);
    } else {
      expect_clean_success(result);
      EXPECT_EQ(box.contents(), r.after);
    }
    EXPECT_EQ(status_of(box / r.arguments.back()).st_ino, inode);
    EXPECT_EQ(mode_of(box / r.arguments.back()), r.mode);
  }
}

TEST(Directories, DirectoryThatCannotBeReadStillTakesTheNewFile) {
  const sandbox box(place_unprivileged_can_reach());
  fs::permissions(box.path(), fs::perms::all);
  box.create({{"wx/", ""}, {"wx/f", text}});
  give_to_unprivileged(box / "wx/f");
  give_to_unprivileged(box / "wx");
  fs::permissions(box / "wx", static_cast<fs::perms>(0300));
  const run_result result = run_scramble(box.path(), {"wx/f"}, unprivileged());
  fs::permissions(box / "wx", fs::perms::owner_all);
  expect_clean_success(result);
  EXPECT_EQ(box.contents(), (file_tree{{"wx/", ""}, {"wx/f", scrambled(text)}}));
}

// Two runs on one file at once: whichever renames second finds the new bytes already there,
// and neither reports a failure after the file has changed.
TEST(Concurrency, TwoRunsOnOneFileBothSucceed) {
  const std::string content = expected::all_byte_values(std::size_t{256} << 10);
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    const sandbox box;
    box.write("f", content);
    started_run first(box.path(), {"f"}, posix_run_options{});
    started_run second(box.path(), {"f"}, posix_run_options{});
    expect_clean_success(first.wait());
    expect_clean_success(second.wait());
    const file_tree after = box.contents();
    // Overlapping runs both write the new bytes; runs one after the other restore the old.
    const file_tree scrambled_once{{"f", scrambled(content)}};
    const file_tree restored{{"f", content}};
    EXPECT_TRUE(after == scrambled_once || after == restored)
        << "the file is neither the old nor the new content, or a stray file is left";
  }
}

}  // namespace
