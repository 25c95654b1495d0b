// What only Linux offers to make a run fail or to reach a file: its devices and /proc, unnamed
// files, access control lists, user namespaces and the protections of shared directories.
// Runs with system calls made to fail on demand are in fault_injection_test.cpp.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher_posix.hpp"
#include "linux_files.hpp"
#include "posix_files.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

const std::string text = "Some text that must never be lost.\n";

bool kernel_setting_is_on(const char* name) {
  std::ifstream setting(std::string("/proc/sys/fs/") + name);
  int value = 0;
  return setting >> value && value > 0;
}

TEST(SpecialOutputs, DeviceThatIsFullIsAWriteFailure) {
  const sandbox box;
  box.write("a.txt", text);
  expect_clean_failure(run_scramble(box.path(), {"a.txt", "/dev/full"}),
                       expected::write_failure("/dev/full"));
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

// `{ scramble in /dev/stdout; printf 'footer\n'; } >> log`: the content lands between what
// came before and what comes after, in the same file.
TEST(Descriptors, OutputNamedAfterADescriptorIsWrittenThroughIt) {
  struct row {
    const char* output;
    std::string log_name;
  };
  const row rows[] = {
      {"/dev/stdout", "log"},
      {"/dev/fd/1", "log"},
      {"/proc/self/fd/1", "log"},
      {"/dev/fd//1", "log"},
      {"/proc/self/../self/fd/1", "log"},
      {"/proc/thread-self/fd/1", "log"},
      {"link", "log"},
      {"/dev/stdout", std::string(120, 'l')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.output) + " into " + r.log_name);
    const sandbox box;
    box.write("f", text);
    box.write(r.log_name, "header\n");
    fs::create_symlink("/dev/stdout", box / "link");
    const int log = ::open((box / r.log_name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    posix_run_options options;
    options.descriptors = {{STDOUT_FILENO, log}};
    const run_result result = run_scramble(box.path(), {"f", r.output}, options);
    ASSERT_EQ(::write(log, "footer\n", 7), 7);
    ::close(log);
    expect_clean_success(result);
    EXPECT_EQ(box.contents(), (file_tree{{"f", text},
                                         {"link", "-> /dev/stdout"},
                                         {r.log_name, "header\n" + scrambled(text) + "footer\n"}}));
  }
}

// `scramble in /dev/fd/3 3>> log` and `3<> log`, cut short by a file-size limit: the log is as
// it was, also where the content would have overwritten some of it.
TEST(Descriptors, WriteCutShortPutsTheFileBack) {
  const std::string large = expected::all_byte_values(std::size_t{64} << 10);
  const std::string old_log(6000, 'o');
  struct row {
    const char* name;
    int flags;
    off_t position;
    mode_t mode;
  };
  const row rows[] = {
      {"appending", O_WRONLY | O_APPEND, 0, 0644},
      {"overwriting from the start", O_RDWR, 0, 0644},
      {"overwriting from the middle", O_RDWR, 1000, 0644},
      // A write clears the set-ID bits, which the file's owner sets again.
      {"appending to a set-ID file", O_WRONLY | O_APPEND, 0, 06755},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), static_cast<fs::perms>(0755));
    box.write("f", large);
    fs::permissions(box / "f", static_cast<fs::perms>(0644));
    box.write("log", old_log);
    give_to_unprivileged(box / "log");
    ASSERT_EQ(::chmod((box / "log").c_str(), r.mode), 0);
    const int log = ::open((box / "log").c_str(), r.flags | O_CLOEXEC);
    ASSERT_GE(log, 0);
    ASSERT_EQ(::lseek(log, r.position, SEEK_SET), r.position);
    posix_run_options options = unprivileged();
    options.descriptors = {{3, log}};
    options.file_size_limit = 16384;
    const run_result result = run_scramble(box.path(), {"f", "/dev/fd/3"}, options);
    // Where the descriptor stood, appending or not, so that nothing of the run shows.
    EXPECT_EQ(::lseek(log, 0, SEEK_CUR), r.position);
    ::close(log);
    expect_clean_failure(result, expected::write_failure("/dev/fd/3"));
    EXPECT_EQ(box.contents(), (file_tree{{"f", large}, {"log", old_log}}));
    EXPECT_EQ(mode_of(box / "log"), r.mode);
  }
}

// `unshare -p -f scramble f /dev/fd/3 3>>log`: in a new PID namespace whose /proc still shows
// the process IDs of the one outside, the descriptor is still the run's own.
TEST(Descriptors, DescriptorIsTheRunsOwnInAnotherPidNamespace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a PID namespace";
  }
  const sandbox box;
  box.write("f", text);
  box.write("log", "header\n");
  posix_run_options probe;
  probe.wrapper = {"/usr/bin/unshare", "-p", "-f", "/bin/true"};
  if (run_scramble(box.path(), {}, probe).exit_status != 0) {
    GTEST_SKIP() << "no PID namespaces here";
  }
  const int log = ::open((box / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  posix_run_options options;
  options.wrapper = {"/usr/bin/unshare", "-p", "-f"};
  options.descriptors = {{3, log}};
  const run_result result = run_scramble(box.path(), {"f", "/dev/fd/3"}, options);
  ::close(log);
  expect_clean_success(result);
  EXPECT_EQ(box.read("log"), "header\n" + scrambled(text));
}

// `chattr +a log; scramble f /dev/fd/3 3>>log`: a file that can only grow could not be cut back
// if the write failed part way, so it is not written at all.
TEST(Descriptors, AppendOnlyFileIsNotWrittenThroughOne) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mark a file append-only";
  }
  const sandbox box;
  box.write("f", text);
  box.write("log", "old lines\n");
  const int log = ::open((box / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  int flags = 0;
  const bool has_flags = ::ioctl(log, FS_IOC_GETFLAGS, &flags) == 0;
  int append_only = flags | FS_APPEND_FL;
  if (!has_flags || ::ioctl(log, FS_IOC_SETFLAGS, &append_only) != 0) {
    ::close(log);
    GTEST_SKIP() << "the file system of " << box.path() << " has no append-only files";
  }
  posix_run_options options;
  options.descriptors = {{3, log}};
  const run_result result = run_scramble(box.path(), {"f", "/dev/fd/3"}, options);
  EXPECT_EQ(::ioctl(log, FS_IOC_SETFLAGS, &flags), 0);
  ::close(log);
  expect_clean_failure(result, expected::write_failure("/dev/fd/3"));
  EXPECT_EQ(box.contents(), (file_tree{{"f", text}, {"log", "old lines\n"}}));
}

// `mount -t proc proc p2; scramble in p2/self/fd/1`: another mount of /proc holds the same
// descriptors.
TEST(Descriptors, EntryUnderAnotherMountOfProcIsTheDescriptor) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount /proc again";
  }
  const sandbox box;
  box.write("f", text);
  box.write("log", "header\n");
  box.create({{"p2/", ""}});
  const std::string p2 = (box / "p2").string();
  if (::mount("proc", p2.c_str(), "proc", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount /proc again here";
  }
  const int log = ::open((box / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  posix_run_options options;
  options.descriptors = {{STDOUT_FILENO, log}};
  const run_result result = run_scramble(box.path(), {"f", "p2/self/fd/1"}, options);
  ASSERT_EQ(::umount(p2.c_str()), 0);
  ASSERT_EQ(::write(log, "footer\n", 7), 7);
  ::close(log);
  expect_clean_success(result);
  EXPECT_EQ(
      box.contents(),
      (file_tree{{"f", text}, {"log", "header\n" + scrambled(text) + "footer\n"}, {"p2/", ""}}));
}

// `exec 3>victimlog; rm victimlog; scramble in /dev/fd/3`
TEST(Descriptors, DescriptorOfADeletedFileCreatesNoFile) {
  const sandbox box;
  box.write("f", text);
  const int victim = ::open((box / "victimlog").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(victim, 0);
  ASSERT_EQ(::unlink((box / "victimlog").c_str()), 0);
  posix_run_options options;
  options.descriptors = {{3, victim}};
  expect_clean_success(run_scramble(box.path(), {"f", "/dev/fd/3"}, options));
  std::string written(text.size() + 1, '\0');
  written.resize(static_cast<std::size_t>(::pread(victim, written.data(), written.size(), 0)));
  ::close(victim);
  EXPECT_EQ(written, scrambled(text));
  EXPECT_EQ(box.contents(), (file_tree{{"f", text}}));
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

TEST(ShortRead, FileLongerThanItsLengthIsNotWritten) {
  for (const std::string input : {"/proc/self/environ", "/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(input);
    const sandbox box;
    expect_clean_failure(run_scramble(box.path(), {input, "out"}), expected::read_failure(input));
    EXPECT_EQ(box.contents(), file_tree{});
  }
}

// In a shared directory with the sticky bit, root's run is refused exactly where the kernel
// refuses `cat in > tmp/out`.
class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to plant another user's files";
    }
    box.write("f", text);
    box.write("secret", "root's own\n");
    fs::permissions(box / "secret", static_cast<fs::perms>(0600));
    box.create({{"tmp/", ""}});
    ASSERT_EQ(::chmod((box / "tmp").c_str(), 01777), 0);
  }

  // Also checks that the refusal is the kernel's own, as a user would see it from `cat`.
  void expect_refused() {
    EXPECT_NE(
        std::system(("cat " + quoted(box / "f") + " > " + quoted(box / "tmp/out") + " 2>/dev/null")
                        .c_str()),
        0);
    const file_tree before = box.contents();
    const struct stat out_before = status_of(box / "tmp/out");
    expect_clean_failure(run_scramble(box.path(), {"f", "tmp/out"}),
                         expected::write_failure("tmp/out"));
    EXPECT_EQ(box.contents(), before);
    const struct stat out_after = status_of(box / "tmp/out");
    EXPECT_EQ(out_after.st_uid, out_before.st_uid);
    EXPECT_EQ(out_after.st_mode, out_before.st_mode);
    EXPECT_EQ(mode_of(box / "secret"), 0600u);
  }

  sandbox box;
};

TEST_F(SharedDirectory, LinkPlantedByAnotherUserIsNotFollowed) {
  if (!kernel_setting_is_on("protected_symlinks")) {
    GTEST_SKIP() << "fs.protected_symlinks is off, so the kernel itself follows such links";
  }
  for (const char* target : {"../secret", "../new"}) {
    SCOPED_TRACE(target);
    fs::create_symlink(target, box / "tmp/out");
    ASSERT_EQ(::lchown((box / "tmp/out").c_str(), nobody_id, nobody_id), 0);
    expect_refused();
    fs::remove(box / "tmp/out");
  }
}

TEST_F(SharedDirectory, FileCreatedByAnotherUserIsNotWritten) {
  if (!kernel_setting_is_on("protected_regular")) {
    GTEST_SKIP() << "fs.protected_regular is off, so the kernel itself opens such files";
  }
  box.write("tmp/out", "theirs\n");
  ASSERT_EQ(::chown((box / "tmp/out").c_str(), nobody_id, nobody_id), 0);
  ASSERT_EQ(::chmod((box / "tmp/out").c_str(), 0666), 0);
  expect_refused();
}

// File capabilities in revision 2 of the kernel's format: effective, and CAP_NET_RAW permitted.
const std::string net_raw{
    "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    20};

std::optional<std::string> capabilities_of(const fs::path& path) {
  std::string value(64, '\0');
  const ssize_t length =
      ::getxattr(path.c_str(), "security.capability", value.data(), value.size());
  if (length < 0) {
    return std::nullopt;
  }
  value.resize(static_cast<std::size_t>(length));
  return value;
}

// A sparse file with a second name is rewritten where it is, holes and all, wherever its
// data lies: the bytes of its holes are zeros, transformed like any others.
TEST(SparseFiles, FileWithASecondNameIsRewrittenWhereverItsHolesAre) {
  constexpr off_t length = 1 << 20;
  const std::string data = expected::all_byte_values(4096);
  const struct {
    const char* name;
    std::vector<off_t> data_at;
  } rows[] = {
      {"data, then a hole to its end", {0}},
      {"a hole, then data at its end", {length - 4096}},
      {"data, a hole, data", {0, length - 4096}},
      {"a hole, data, a hole", {length / 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const sandbox box;
    std::string original(static_cast<std::size_t>(length), '\0');
    box.write("f", "");
    const int fd = ::open((box / "f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const off_t at : row.data_at) {
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
      original.replace(static_cast<std::size_t>(at), data.size(), data);
    }
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
    fs::create_hard_link(box / "f", box / "g");
    const ino_t before = status_of(box / "f").st_ino;
    expect_clean_success(run_scramble(box.path(), {"f"}));
    EXPECT_TRUE(box.read("f") == scrambled(original)) << "f holds other bytes";
    EXPECT_TRUE(box.read("g") == scrambled(original)) << "g holds other bytes";
    EXPECT_EQ(status_of(box / "f").st_ino, before) << "not rewritten where it is";
    EXPECT_EQ(status_of(box / "g").st_ino, before) << "the names no longer share it";
  }
}

// Writing a file takes away what it grants when it runs: its capabilities, and the set-ID bits
// of a file that the writer does not own. A run that cannot give them back leaves it alone.
TEST(Privileges, FileThatWouldLoseWhatItGrantsIsNotRewrittenInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files privileges";
  }
  struct row {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool capabilities;
    mode_t directory_mode;  // 0755: a new file could take its place, but not with them
  };
  const row rows[] = {
      {"capabilities", nobody_id, 0755, true, 0555},
      {"capabilities, in a directory the user may write", nobody_id, 0755, true, 0755},
      {"set-user-ID bit of another owner", 0, 04777, false, 0555},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    box.write("f", text);
    const std::string f = (box / "f").string();
    ASSERT_EQ(::chown(f.c_str(), r.owner, r.owner), 0);
    ASSERT_EQ(::chmod(f.c_str(), r.mode), 0);
    if (r.capabilities &&
        ::setxattr(f.c_str(), "security.capability", net_raw.data(), net_raw.size(), 0) != 0) {
      GTEST_SKIP() << "the file system of " << box.path() << " keeps no capabilities";
    }
    give_to_unprivileged(box.path());
    fs::permissions(box.path(), static_cast<fs::perms>(r.directory_mode));
    const run_result result = run_scramble(box.path(), {"f"}, unprivileged());
    fs::permissions(box.path(), fs::perms::owner_all);
    expect_clean_failure(result, expected::write_failure("f"));
    EXPECT_EQ(box.contents(), (file_tree{{"f", text}}));
    EXPECT_EQ(mode_of(box / "f"), r.mode);
    EXPECT_EQ(capabilities_of(f), r.capabilities ? std::optional(net_raw) : std::nullopt);
  }
}

// Root, who may give a new file capabilities, replaces a file that has them by one that has
// them too, given once its bytes are written, as a write takes them away.
TEST(Privileges, CapabilitiesOfAReplacedFileAreKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files capabilities";
  }
  struct row {
    const char* name;
    std::vector<std::string> arguments;
  };
  const row rows[] = {
      {"in place", {"f"}},
      {"over an existing output", {"in", "f"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.write("in", text);
    box.write("f", text);
    const fs::path f = box / "f";
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
    if (::setxattr(f.c_str(), "security.capability", net_raw.data(), net_raw.size(), 0) != 0) {
      GTEST_SKIP() << "the file system of " << box.path() << " keeps no capabilities";
    }
    const ino_t before = status_of(f).st_ino;
    expect_clean_success(run_scramble(box.path(), r.arguments, posix_run_options{}));
    EXPECT_EQ(box.contents(), (file_tree{{"in", text}, {"f", scrambled(text)}}));
    EXPECT_NE(status_of(f).st_ino, before) << "not replaced";
    EXPECT_EQ(mode_of(f), 0755u);
    EXPECT_EQ(capabilities_of(f), net_raw);
  }
}

// Whether this process has CAP_FSETID in effect and every ID mapped, as root has in the
// initial user namespace.
bool has_every_id_and_capability() {
  std::ifstream status("/proc/self/status");
  std::ifstream map("/proc/self/uid_map");
  std::string line;
  std::string effective;
  while (std::getline(status, line)) {
    if (line.starts_with("CapEff:")) {
      effective = line.substr(line.find_first_not_of(" \t", 7));
    }
  }
  unsigned long inside = 1;
  unsigned long outside = 1;
  unsigned long count = 0;
  map >> inside >> outside >> count;
  return !effective.empty() && (std::stoull(effective, nullptr, 16) & (1ULL << CAP_FSETID)) != 0 &&
         inside == 0 && outside == 0 && count == 0xFFFFFFFFUL;
}

// A writer with CAP_FSETID keeps the set-ID bits of any file it writes, as `cat >` does as
// root: such a file is written where it is, by another of its names or through a descriptor.
TEST(Privileges, SetIdFileIsWrittenByAWriterWhoKeepsItsBits) {
  if (::geteuid() != 0 || !has_every_id_and_capability()) {
    GTEST_SKIP() << "needs root with CAP_FSETID and every ID mapped, whose writes keep set-ID bits";
  }
  const struct {
    const char* situation;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } rows[] = {
      {"set-user-ID file of another owner", nobody_id, nobody_id, 04755},
      {"set-group-ID file of a group root is not in", 0, nobody_id, 02755},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    const sandbox box;
    box.write("in", text);
    box.write("f", text);
    box.write("g", text);
    for (const char* name : {"f", "g"}) {
      const std::string path = (box / name).string();
      ASSERT_EQ(::chown(path.c_str(), row.owner, row.group), 0);
      ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    }
    fs::create_hard_link(box / "f", box / "f.link");
    expect_clean_success(run_scramble(box.path(), {"f"}, posix_run_options{}));
    const int g = ::open((box / "g").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(g, 0);
    posix_run_options through_a_descriptor;
    through_a_descriptor.descriptors = {{3, g}};
    expect_clean_success(run_scramble(box.path(), {"in", "/dev/fd/3"}, through_a_descriptor));
    ::close(g);
    EXPECT_EQ(box.contents(), (file_tree{{"in", text},
                                         {"f", scrambled(text)},
                                         {"f.link", scrambled(text)},
                                         {"g", scrambled(text)}}));
    for (const char* name : {"f", "g"}) {
      EXPECT_EQ(mode_of(box / name), row.mode) << name;
      EXPECT_EQ(status_of(box / name).st_uid, row.owner) << name;
    }
  }
}

// `chattr +a dir`: names can be added there but not replaced or removed, so the file is
// rewritten where it is, and no new file is left behind under a name of its own.
TEST(Directories, DirectoryThatOnlyTakesNewNamesKeepsNoStrayFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mark a directory append-only";
  }
  struct row {
    const char* name;
    mode_t directory_mode;
    bool unprivileged;
    std::vector<std::string> arguments;
    bool without_unnamed_files;
    file_tree after;  // none where the run must fail
  };
  const file_tree as_before{{"d/", ""}, {"d/f", text}};
  const row rows[] = {
      {"a directory that can be read",
       0755,
       false,
       {"d/f"},
       false,
       {{"d/", ""}, {"d/f", scrambled(text)}}},
      {"a shared drop box that cannot be read",
       01733,
       true,
       {"d/f"},
       false,
       {{"d/", ""}, {"d/f", scrambled(text)}}},
      {"a new output",
       0755,
       false,
       {"d/f", "d/new"},
       false,
       {{"d/", ""}, {"d/f", text}, {"d/new", scrambled(text)}}},
      // Its temporary name could never go again; `cat` would leave a new file too.
      {"a new output where the file system has no unnamed files",
       0755,
       false,
       {"d/f", "d/new"},
       true,
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.without_unnamed_files && why_no_preloaded_library()) {
      continue;  // no library can be preloaded into the program to refuse unnamed files
    }
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), static_cast<fs::perms>(0755));
    box.create(as_before);
    give_to_unprivileged(box / "d/f");
    const int directory = ::open((box / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // The mode first: an append-only directory's own attributes cannot be changed.
    ASSERT_EQ(::fchmod(directory, r.directory_mode), 0);
    int flags = 0;
    const bool readable = ::ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0;
    int append_only = flags | FS_APPEND_FL;
    if (!readable || ::ioctl(directory, FS_IOC_SETFLAGS, &append_only) != 0) {
      ::fchmod(directory, 0755);
      ::close(directory);
      GTEST_SKIP() << "the file system of " << box.path() << " has no append-only directories";
    }
    posix_run_options options = r.unprivileged ? unprivileged() : posix_run_options{};
    if (r.without_unnamed_files) {
      options.preload = SCRAMBLE_FAULT_INJECTION;
      options.environment = {"SCRAMBLE_NO_TMPFILE=1"};
    }
    const run_result result = run_scramble(box.path(), r.arguments, options);
    ::ioctl(directory, FS_IOC_SETFLAGS, &flags);
    ::fchmod(directory, 0755);
    ::close(directory);
    if (r.after.empty()) {
      expect_clean_failure(result, expected::write_failure(r.arguments.back()));
      EXPECT_EQ(box.contents(), as_before);
    } else {
      expect_clean_success(result);
      EXPECT_EQ(box.contents(), r.after);
    }
  }
}

// A file mounted over a name, as files are bound into containers, cannot be renamed over; it
// is rewritten where it is, as `cat > f` would write it.
TEST(Directories, FileThatIsAMountPointIsRewrittenWhereItIs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a file";
  }
  const sandbox box;
  box.write("f", text);
  const std::string f = (box / "f").string();
  if (::mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mounts here";
  }
  const run_result result = run_scramble(box.path(), {"f"});
  const std::optional<std::string> while_mounted = box.read("f");
  ASSERT_EQ(::umount(f.c_str()), 0);
  expect_clean_success(result);
  EXPECT_EQ(while_mounted, scrambled(text));
  EXPECT_EQ(box.contents(), (file_tree{{"f", scrambled(text)}}));
}

// Unnamed files are named through /proc; where it is not mounted, as in some containers, the
// new file takes a temporary name instead.
TEST(Directories, FilesAreWrittenWithoutProc) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hide /proc in a mount namespace";
  }
  if (runs_emulated() || is_sanitized()) {
    GTEST_SKIP() << "the emulator and the sanitizers themselves need /proc";
  }
  if (!can_hide_proc()) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  struct row {
    const char* name;
    file_tree before;
    std::vector<std::string> arguments;
    file_tree after;
  };
  const row rows[] = {
      {"in place", {{"f", text}}, {"f"}, {{"f", scrambled(text)}}},
      {"a new output", {{"f", text}}, {"f", "out"}, {{"f", text}, {"out", scrambled(text)}}},
      {"an existing output",
       {{"f", text}, {"out", "old"}},
       {"f", "out"},
       {{"f", text}, {"out", scrambled(text)}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.create(r.before);
    posix_run_options options;
    options.wrapper = hiding_proc();
    expect_clean_success(run_scramble(box.path(), r.arguments, options));
    EXPECT_EQ(box.contents(), r.after);
  }
}

TEST(UserNamespaces, FileOfAnOwnerOutsideTheNamespaceKeepsItsOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to an owner outside the namespace";
  }
  if (!fs::exists("/usr/bin/unshare") ||
      !run_command("/usr/bin/unshare --user --map-root-user true")) {
    GTEST_SKIP() << "no user namespaces here";
  }
  // Root inside maps one ID alone, its own, so that the file's owner is not mapped.
  constexpr uid_t unmapped = 4243;
  struct row {
    const char* name;
    mode_t mode;
    bool second_link;  // so that it is rewritten where it is
    bool written;
  };
  const row rows[] = {
      {"a file that anyone may write is rewritten where it is", 0666, false, true},
      // A write by a user outside the owner's namespace clears the bit for good, as the owner
      // cannot be mapped to give it back: nothing is written.
      {"a set-user-ID file is not written", 04777, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.write("f", text);
    ASSERT_EQ(::chown((box / "f").c_str(), unmapped, unmapped), 0);
    ASSERT_EQ(::chmod((box / "f").c_str(), r.mode), 0);
    if (r.second_link) {
      fs::create_hard_link(box / "f", box / "g");
    }
    posix_run_options options;
    options.wrapper = {"/usr/bin/unshare", "--user", "--map-root-user"};
    const run_result result = run_scramble(box.path(), {"f"}, options);
    const std::string content = r.written ? scrambled(text) : text;
    if (r.written) {
      expect_clean_success(result);
    } else {
      expect_clean_failure(result, expected::write_failure("f"));
    }
    const struct stat after = status_of(box / "f");
    EXPECT_EQ(after.st_uid, unmapped);
    EXPECT_EQ(after.st_gid, unmapped);
    EXPECT_EQ(after.st_mode & 07777, r.mode);
    file_tree expected{{"f", content}};
    if (r.second_link) {
      expected["g"] = content;
    }
    EXPECT_EQ(box.contents(), expected);
  }
}

class AccessControlLists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/setfacl")) {
      GTEST_SKIP() << "setfacl (Debian package acl) is not installed";
    }
    box.write("probe", "");
    if (!run_command("/usr/bin/setfacl -m u:nobody:r " + quoted(box / "probe"))) {
      GTEST_SKIP() << "the file system of " << box.path() << " has no access control lists";
    }
    fs::remove(box / "probe");
  }

  // A run that replaces the file: in place, or from another file over it.
  struct replacing_run {
    const char* name;
    std::vector<std::string> arguments;
  };

  sandbox box;
};

// Security labels, users' and trusted attributes stay with the file: a new file that could not
// be given one of them would not be the file's twin, so the file is rewritten where it is.
TEST(ExtendedAttributes, EveryAttributeIsKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file security and trusted attributes";
  }
  const struct {
    const char* situation;
    bool as_owner;  // run by the file's owner, who may set its own attributes but no label
  } rows[] = {
      {"replaced by root, who may set them all", false},
      {"by the owner, who may not set the label", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    const sandbox box(place_unprivileged_can_reach());
    box.write("f", text);
    const std::string f = (box / "f").string();
    for (const char* name : {"user.note", "security.scramble-test", "trusted.note"}) {
      if (::setxattr(f.c_str(), name, "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the file system of " << box.path() << " does not keep " << name;
      }
    }
    const std::map<std::string, std::string> attributes = extended_attributes_of(f);
    posix_run_options options;
    if (row.as_owner) {
      give_to_unprivileged(box.path());
      give_to_unprivileged(f);
      options = unprivileged();
    }
    expect_clean_success(run_scramble(box.path(), {"f"}, options));
    EXPECT_EQ(box.contents(), (file_tree{{"f", scrambled(text)}}));
    EXPECT_EQ(extended_attributes_of(f), attributes);
  }
}

TEST_F(AccessControlLists, AccessListIsCarriedOver) {
  const replacing_run rows[] = {{"in place", {"f"}}, {"over an existing output", {"in", "f"}}};
  for (const replacing_run& r : rows) {
    SCOPED_TRACE(r.name);
    box.write("in", text);
    box.write("f", text);
    ASSERT_TRUE(run_command("/usr/bin/setfacl -m u:nobody:rw,g::--- " + quoted(box / "f")));
    const std::optional<std::string> list = access_list_of(box / "f");
    ASSERT_TRUE(list);
    const mode_t mode = mode_of(box / "f");
    expect_clean_success(run_scramble(box.path(), r.arguments));
    EXPECT_EQ(access_list_of(box / "f"), list);
    EXPECT_EQ(mode_of(box / "f"), mode);
    EXPECT_EQ(box.read("f"), scrambled(text));
  }
}

// A directory's default list is for new files: a file that had no list gets none.
TEST_F(AccessControlLists, ReplacedFileGetsNoListFromItsDirectory) {
  const replacing_run rows[] = {{"in place", {"d/f"}}, {"over an existing output", {"in", "d/f"}}};
  for (const replacing_run& r : rows) {
    SCOPED_TRACE(r.name);
    box.write("in", text);
    box.create({{"d/", ""}, {"d/f", text}});
    fs::permissions(box / "d/f", static_cast<fs::perms>(0640));
    ASSERT_TRUE(run_command("/usr/bin/setfacl -d -m u:nobody:r " + quoted(box / "d")));
    ASSERT_FALSE(access_list_of(box / "d/f"));
    expect_clean_success(run_scramble(box.path(), r.arguments));
    EXPECT_FALSE(access_list_of(box / "d/f")) << "the directory's default list reached the file";
    EXPECT_EQ(mode_of(box / "d/f"), 0640u);
    EXPECT_EQ(box.read("d/f"), scrambled(text));
    fs::remove_all(box / "d");
  }
}

TEST_F(AccessControlLists, NewOutputGetsWhatAnyNewFileThereGets) {
  box.write("f", text);
  box.create({{"d/", ""}});
  ASSERT_TRUE(run_command("/usr/bin/setfacl -d -m u:nobody:rw,g::r,o::- " + quoted(box / "d")));
  for (const mode_t mask : std::initializer_list<mode_t>{0022, 0077}) {
    SCOPED_TRACE(mask);
    const mode_t previous = ::umask(mask);
    const int reference = ::open((box / "d/reference").c_str(), O_WRONLY | O_CREAT, 0666);
    ::umask(previous);
    ASSERT_GE(reference, 0);
    ::close(reference);
    posix_run_options options;
    options.umask = mask;
    expect_clean_success(run_scramble(box.path(), {"f", "d/out"}, options));
    EXPECT_EQ(mode_of(box / "d/out"), mode_of(box / "d/reference"));
    EXPECT_EQ(access_list_of(box / "d/out"), access_list_of(box / "d/reference"));
    EXPECT_EQ(box.read("d/out"), scrambled(text));
    fs::remove(box / "d/out");
    fs::remove(box / "d/reference");
  }
}

}  // namespace
