// Ways to make a run fail, and file attributes, that only POSIX systems offer.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher_posix.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

const std::string text = "Some text that must never be lost.\n";

bool is_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(SpecialOutputs, DeviceThatIsFullIsAWriteFailure) {
  const sandbox box;
  box.write("a.txt", text);
  expect_clean_failure(run_scramble(box.path(), {"a.txt", "/dev/full"}),
                       expected::write_failure("/dev/full"));
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}}));
}

TEST(SpecialOutputs, DeviceIsWrittenAndStaysADevice) {
  const sandbox box;
  box.write("a.txt", text);
  const run_result result = run_scramble(box.path(), {"a.txt", "/dev/null"});
  expect_clean_success(result);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}}));
}

TEST(SpecialOutputs, StandardOutputReceivesTheContent) {
  const sandbox box;
  box.write("a.txt", text);
  const run_result result = run_scramble(box.path(), {"a.txt", "/dev/stdout"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, scrambled(text));
  EXPECT_EQ(result.err, "");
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
  const sandbox box;
  const rlim_t besides_block = address_space_besides_block(box);
  // One size for each way a block is allocated: mapped with its pages in place, and on huge
  // pages. Each run gets room for everything but half its block.
  for (const std::uintmax_t size : {std::uintmax_t{1} << 20, std::uintmax_t{256} << 20}) {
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

TEST(ShortRead, FileShorterThanItsLengthIsNotWritten) {
  // Kernel attribute files claim a length of a page but hold a few bytes.
  const std::string attribute = "/sys/devices/system/cpu/online";
  if (!fs::exists(attribute) || fs::file_size(attribute) <= 64) {
    GTEST_SKIP() << "no attribute file that is shorter than its length";
  }
  const sandbox box;
  expect_clean_failure(run_scramble(box.path(), {attribute, "out"}),
                       expected::read_failure(attribute));
  EXPECT_EQ(box.contents(), file_tree{});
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

TEST(Attributes, ReplacedFileKeepsItsMode) {
  for (const mode_t mode : {0600, 0604, 0750, 02755}) {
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
  for (const mode_t mask : {0000, 0022, 0077}) {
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
  ASSERT_EQ(::chown((box / "f").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((box / "f").c_str(), 04640), 0);
  ASSERT_EQ(run_scramble(box.path(), {"f"}).exit_status, 0);
  struct stat info {};
  ASSERT_EQ(::stat((box / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 04640u);
  EXPECT_EQ(box.read("f"), scrambled(text));
}

TEST(Attributes, ReadOnlyTargetIsRefused) {
  const sandbox box;
  // The directory lets anyone create files, so only the file's own mode can stop the run.
  fs::permissions(box.path(), fs::perms::all);
  box.write("a.txt", text);
  box.write("ro", "read-only");
  fs::permissions(box / "a.txt", static_cast<fs::perms>(0644));
  fs::permissions(box / "ro", static_cast<fs::perms>(0444));
  posix_run_options unprivileged;
  unprivileged.as_unprivileged_user = true;
  expect_clean_failure(run_scramble(box.path(), {"a.txt", "ro"}, unprivileged),
                       expected::write_failure("ro"));
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}, {"ro", "read-only"}}));
}

TEST(Attributes, UnreadableInputIsReportedMissing) {
  const sandbox box;
  fs::permissions(box.path(), fs::perms::all);
  box.write("secret", text);
  fs::permissions(box / "secret", fs::perms::none);
  posix_run_options unprivileged;
  unprivileged.as_unprivileged_user = true;
  expect_clean_failure(run_scramble(box.path(), {"secret", "out"}, unprivileged),
                       expected::missing_file("secret"));
  EXPECT_EQ(box.contents(), (file_tree{{"secret", text}}));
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

TEST(Signals, TerminationRemovesTheTemporaryFile) {
  // Large enough that writing and syncing it outlasts any delay in delivering the signal.
  const std::string large = expected::all_byte_values(128 << 20);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const sandbox box;
    box.write("f", large);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, box.path().c_str(), IN_CREATE), 0);

    started_run run(box.path(), {"f"}, {});
    // The first file created in the directory is the temporary one; stop the run while it
    // is being written.
    pollfd created{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&created, 1, 30'000), 1) << "no temporary file appeared";
    ::close(watch);
    ::kill(run.pid(), signal_number);
    const run_result result = run.wait();

    EXPECT_EQ(result.signal, signal_number);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const file_tree after = box.contents();
    EXPECT_EQ(after.size(), 1u);
    EXPECT_TRUE(after.at("f") == large) << "the original changed";
  }
}

}  // namespace
