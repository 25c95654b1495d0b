// The run on real file systems, made for each test: nearly full copy-on-write file systems,
// files mounted over their names, file systems without room or inodes for a second copy, FUSE
// file systems that refuse a change of mode or attributes, another process's descriptor, hard
// links, inode flags and project IDs, and case-insensitive directories. Whatever `cat > OUTPUT`
// writes, the program writes, keeping what writing in place keeps; a run that fails leaves the
// file as it was.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher_posix.hpp"
#include "linux_files.hpp"
#include "posix_files.hpp"
#include "sandbox.hpp"
#include "scratch_mounts.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// Skips the test, with the reason, where what it needs cannot be made here.
#define SKIP_UNLESS_MADE(step)                                \
  if (const unavailable why_not = (step); !why_not.empty()) { \
    GTEST_SKIP() << why_not;                                  \
  }

// Bytes that no file system compresses or deduplicates away.
std::string random_bytes(std::size_t length) {
  std::mt19937_64 source(length);
  std::string bytes(length, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(source());
  }
  return bytes;
}

// What a file holds, told against what it held before the run: "the old bytes", "the new
// bytes", or where it differs from both, so that a failure says what changed.
std::string holding(const std::optional<std::string>& content, const std::string& original) {
  if (!content) {
    return "no file";
  }
  if (*content == original) {
    return "the old bytes";
  }
  if (*content == scrambled(original)) {
    return "the new bytes";
  }
  std::size_t first = content->size();
  std::size_t last = 0;
  for (std::size_t offset = 0; offset < std::min(content->size(), original.size()); ++offset) {
    if ((*content)[offset] != original[offset]) {
      first = std::min(first, offset);
      last = offset;
    }
  }
  return std::to_string(content->size()) + " bytes of " + std::to_string(original.size()) +
         ", changed from offset " + std::to_string(first) + " to " + std::to_string(last);
}

// The names a directory holds: a new file left behind under a temporary name shows here.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// What lsattr shows.
std::optional<int> flags_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return read ? std::optional<int>(flags) : std::nullopt;
}

// Whether the emulator that runs the tests and the program hides which mount a file was reached
// through: qemu's user-mode emulation passes statx's STATX_MNT_ID on in the mask, but the
// number as 0, so the program cannot tell one mount from another.
bool emulator_hides_mount_ids() {
  constexpr unsigned int mount_id = 0x1000U;  // STATX_MNT_ID
  struct statx info {};
  return runs_emulated() && ::statx(AT_FDCWD, "/", 0, mount_id, &info) == 0 &&
         (info.stx_mask & mount_id) != 0 && info.stx_mnt_id == 0;
}

// chattr +FLAGS: false where the file system refuses them.
bool add_flags(const fs::path& path, int added) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  int flags = 0;
  bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= added;
  set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return set;
}

// What lsattr -p shows.
std::optional<std::uint32_t> project_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fsxattr attributes{};
  const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return read ? std::optional<std::uint32_t>(attributes.fsx_projid) : std::nullopt;
}

// chattr -p PROJECT
bool set_project(const fs::path& path, std::uint32_t project) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  fsxattr attributes{};
  bool set = ::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
  attributes.fsx_projid = project;
  set = set && ::ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
  ::close(fd);
  return set;
}

// A directory that the user of unprivileged() may write into, or one where the user may write
// the files but create none.
void make_directory(const fs::path& directory, bool writable) {
  fs::create_directory(directory);
  if (writable) {
    give_to_unprivileged(directory);
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(::chmod(directory.c_str(), 0555), 0);
  }
}

// A file of the sandbox that nothing was begun on: its bytes, its blocks, and the times of its
// last write and of its last change as they were before the run.
void expect_not_begun(const sandbox& box, const std::string& name, const struct stat& before,
                      const std::string& original) {
  EXPECT_EQ(holding(box.read(name), original), "the old bytes") << name;
  const struct stat after = status_of(box / name);
  EXPECT_EQ(after.st_blocks, before.st_blocks) << name << " took or gave up room";
  EXPECT_TRUE(same_time(after.st_mtim, before.st_mtim)) << name << " was written";
  EXPECT_TRUE(same_time(after.st_ctim, before.st_ctim)) << name << " was changed";
}

// What the file system of `path` shows free to anyone.
std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs room {};
  EXPECT_EQ(::statvfs(path.c_str(), &room), 0) << path;
  return std::uint64_t{room.f_bavail} * room.f_frsize;
}

// syncfs on the file system of `path`, so that what it reports free and a quota group's
// accounting have caught up with what was written.
void sync_file_system(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::syncfs(fd), 0) << path;
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// A rewrite in place on a nearly full copy-on-write file system, where overwriting takes new
// room, and so can fail part way and fail again when the old bytes are written back.

constexpr std::size_t large_file = 30'000'000;
constexpr std::uint64_t room_left = 8'000'000;  // a quarter of what a second copy would need

// How a rewrite in place must end where the file system leaves it one way.
enum class rewrite_end {
  all_new,    // status 0 with the new bytes, in the same file
  not_begun,  // status 1 with nothing begun: bytes, blocks and times as they were
};

// The file's owner, in a directory they cannot write, so that the file is rewritten where it
// is, and ends as `end` says. From `shared_from` on, the file shares its extents with a copy
// (cp --reflink=always).
void expect_rewrite_to_end(const sandbox& box, const std::string& under,
                           std::optional<off_t> shared_from, rewrite_end end) {
  const std::string original = random_bytes(large_file);
  const fs::path root = box / under;
  const fs::path shared = root / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  box.write(under + "/shared/f", original);
  ASSERT_EQ(::chmod((shared / "f").c_str(), 0644), 0);
  ASSERT_EQ(::chown((shared / "f").c_str(), nobody_id, nobody_id), 0);
  std::string copy;
  if (shared_from) {
    const int from = ::open((shared / "f").c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open((root / "copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    // To the end of the file.
    const file_clone_range range{from, static_cast<__u64>(*shared_from), 0,
                                 static_cast<__u64>(*shared_from)};
    const bool cloned = ::ioctl(to, FICLONERANGE, &range) == 0;
    const int error = errno;
    ::close(from);
    ::close(to);
    if (!cloned) {
      GTEST_SKIP() << "no shared extents here: " << std::strerror(error);
    }
    const auto offset = static_cast<std::size_t>(*shared_from);
    copy = std::string(offset, '\0') + original.substr(offset);
  }
  const std::string filled = leave_free(root, "fill", room_left);
  ASSERT_EQ(filled, "");
  const struct stat before = status_once_the_clock_moves(shared / "f", box.path());

  const run_result result = run_scramble(shared, {"f"}, unprivileged());
  const struct stat after = status_of(shared / "f");
  if (end == rewrite_end::all_new) {
    expect_clean_success(result);
    EXPECT_EQ(holding(box.read(under + "/shared/f"), original), "the new bytes");
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written where it stands";
  } else {
    expect_clean_failure(result, expected::write_failure("f"));
    expect_not_begun(box, under + "/shared/f", before, original);
  }
  EXPECT_EQ(after.st_uid, nobody_id);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"f"}));
  if (shared_from) {
    EXPECT_EQ(holding(box.read(under + "/copy"), copy), "the old bytes") << "the copy";
  }
}

// Btrfs frees what the overwritten extents held once the file system is synced, so that the
// rewrite goes on where room ran out, and ends all new.
TEST(NearlyFullFileSystem, BtrfsRewriteEndsAllNew) {
  const sandbox box(place_unprivileged_can_reach());
  fs::permissions(box.path(), static_cast<fs::perms>(0755));
  scratch_mounts mounts;
  fs::create_directory(box / "btrfs");
  SKIP_UNLESS_MADE(mounts.image(box / "btrfs", image_kind::btrfs, 300 * mebibyte));
  expect_rewrite_to_end(box, "btrfs", std::nullopt, rewrite_end::all_new);
}

// XFS overwrites a file's own extents where they are, and only those it shares take new room,
// which nothing frees while the copy holds them: without room for them, from the file's start
// or from its middle, the rewrite could not end all new, and is refused with nothing begun.
TEST(NearlyFullFileSystem, XfsRewriteOfAReflinkedFileWithoutRoomForItsCopyIsNotBegun) {
  for (const off_t shared_from : {off_t{0}, off_t{16} << 20}) {
    SCOPED_TRACE("sharing its extents from offset " + std::to_string(shared_from));
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), static_cast<fs::perms>(0755));
    scratch_mounts mounts;
    fs::create_directory(box / "xfs");
    SKIP_UNLESS_MADE(mounts.image(box / "xfs", image_kind::xfs, 300 * mebibyte));
    expect_rewrite_to_end(box, "xfs", shared_from, rewrite_end::not_begun);
  }
}

// Writing into a file's holes takes room that overwriting its bytes does not: a sparse file
// whose holes cannot all be filled is not begun, in place or through a descriptor, and keeps
// its holes.
TEST(NearlyFullFileSystem, SparseFileWhoseHolesCannotBeFilledIsLeftAsItWas) {
  const std::string head = random_bytes(5000);
  for (const bool through_descriptor : {false, true}) {
    SCOPED_TRACE(through_descriptor ? "through a descriptor" : "in place");
    const sandbox box;
    box.create({{"d/", ""}});
    scratch_mounts mounts;
    SKIP_UNLESS_MADE(mounts.tmpfs(box / "d", "size=8m"));
    box.write("d/f", head);
    ASSERT_EQ(::truncate((box / "d/f").c_str(), 40 * mebibyte), 0);
    box.write("in", std::string(30 * mebibyte, 'i'));
    const std::string original = box.read("d/f").value_or("");
    const struct stat before = status_once_the_clock_moves(box / "d/f", box.path());
    posix_run_options options;
    std::vector<std::string> arguments{"d/f"};
    int descriptor = -1;
    if (through_descriptor) {
      descriptor = ::open((box / "d/f").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(descriptor, 0);
      options.descriptors = {{3, descriptor}};
      arguments = {"in", "/dev/fd/3"};
    }
    const run_result result = run_scramble(box.path(), arguments, options);
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    expect_clean_failure(result, expected::write_failure(arguments.back()));
    expect_not_begun(box, "d/f", before, original);
    EXPECT_LT(status_of(box / "d/f").st_blocks * 512, 1 * mebibyte) << "its holes were filled";
    EXPECT_EQ(names_in(box / "d"), (std::set<std::string>{"f"}));
  }
}

// Where the 8,000,000 bytes of data of a file on XFS lie, and its length.
struct sparse_shape {
  const char* situation;
  off_t data_at;
  off_t length;
};

// The test below for a file of that shape, rewritten with 24 MiB while its room is taken.
void expect_rewrite_undone_on_xfs(const std::string& data, const sparse_shape& shape) {
  const sandbox box;
  scratch_mounts mounts;
  fs::create_directory(box / "xfs");
  SKIP_UNLESS_MADE(mounts.image(box / "xfs", image_kind::xfs, 300 * mebibyte));
  const fs::path f = box / "xfs/f";
  const auto prepare = [&] {
    for (const char* name : {"xfs/f", "xfs/g", "xfs/fill", "xfs/taken"}) {
      fs::remove(box / name);
    }
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::size_t written = 0;
    for (ssize_t count = 0; written < data.size(); written += static_cast<std::size_t>(count)) {
      count = ::pwrite(fd, data.data() + written, data.size() - written,
                       shape.data_at + static_cast<off_t>(written));
      if (count <= 0) {
        break;
      }
    }
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(written, data.size());
    ASSERT_EQ(::truncate(f.c_str(), shape.length), 0);
    fs::create_hard_link(f, box / "xfs/g");  // so that it is rewritten in place
    box.write("in", random_bytes(24 * mebibyte));
    ASSERT_EQ(leave_free(box / "xfs", "fill", 24 * mebibyte), "");
  };
  // The calls of a run without the room taken: the room is taken before its second write.
  prepare();
  const fs::path log = box / "calls.log";
  posix_run_options options;
  options.preload = SCRAMBLE_FAULT_INJECTION;
  options.environment = {"SCRAMBLE_FAULT_ARM=xfs/f", "SCRAMBLE_FAULT_LOG=" + log.string()};
  expect_clean_success(run_scramble(box.path(), {"in", "xfs/f"}, options));
  std::ifstream calls(log);
  std::size_t number = 0;
  int writes = 0;
  for (std::string call; writes < 2 && std::getline(calls, call);) {
    ++number;
    writes += call == "pwrite" ? 1 : 0;
  }
  ASSERT_EQ(writes, 2) << "not written in pieces";

  prepare();
  const std::string original = box.read("xfs/f").value_or("");
  const struct stat before = status_once_the_clock_moves(f, box.path());
  // All the room there is, as leave_free takes it: an estimate too large takes none.
  options.environment = {
      "SCRAMBLE_FAULT_ARM=xfs/f", "SCRAMBLE_RUN_AT=" + std::to_string(number),
      "SCRAMBLE_RUN_COMMAND=a=$(df -B1 --output=avail xfs | tail -1); "
      "until [ $a -le 0 ] || fallocate -l $a xfs/taken 2>/dev/null; do a=$((a - 65536)); done"};
  const run_result result = run_scramble(box.path(), {"in", "xfs/f"}, options);
  expect_clean_failure(result, expected::write_failure("xfs/f"));
  EXPECT_EQ(holding(box.read("xfs/f"), original), "the old bytes");
  const struct stat after = status_of(f);
  EXPECT_EQ(after.st_blocks, before.st_blocks)
      << "its holes, its length or the room past its end not put back";
  EXPECT_TRUE(same_time(after.st_mtim, before.st_mtim)) << "the time of its last write moved";
  EXPECT_EQ(after.st_ino, status_of(box / "xfs/g").st_ino);
}

// A sparse file on XFS, rewritten in place with longer content, while another program takes
// all the room left once the first bytes are written: the run fails, and the file is as it
// was, its holes and its length too, and the time of its last write. Running out of room cuts
// the file, so the undo puts back a file shorter than it was: XFS reserves room past the end
// of each write that extends a file (speculative preallocation), which an undo that wrote
// there would leave in the file, and keeps a block that a hole covers only in part.
TEST(NearlyFullFileSystem, XfsRewriteWhoseRoomIsTakenMeanwhileIsUndone) {
  if (const auto why = why_no_preloaded_library(); why) {
    GTEST_SKIP() << *why;
  }
  const std::string data = random_bytes(8'000'000);
  const sparse_shape shapes[] = {
      {"its data, then a hole", 0, 20 * mebibyte},
      {"a hole, then its data", 12 * mebibyte, 12 * mebibyte + 8'000'000},
      {"its data, then a hole that ends inside a block", 0, 8'100'000},
  };
  for (const sparse_shape& shape : shapes) {
    SCOPED_TRACE(shape.situation);
    expect_rewrite_undone_on_xfs(data, shape);
  }
}

// A Btrfs quota group that leaves room for the file but not for a second copy of it, which
// `cat new > f` fills all the same: the rewrite in place, by its one name, by one of two or
// through a descriptor, ends with all the new bytes.
TEST(NearlyFullFileSystem, BtrfsQuotaGroupWithoutRoomForACopyIsRewrittenInPlace) {
  constexpr std::size_t file_size = 30'000'000;
  constexpr std::uint64_t limit = 45 * mebibyte;
  struct row {
    const char* name;
    bool linked;              // with a second name, g
    bool through_descriptor;  // `scramble f /dev/fd/3 3<>f`
  };
  const row rows[] = {
      {"scramble f", false, false},
      {"scramble f, with a second hard link", true, false},
      {"scramble f /dev/fd/3 3<>f", false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    scratch_mounts mounts;
    fs::create_directory(box / "btrfs");
    SKIP_UNLESS_MADE(mounts.image(box / "btrfs", image_kind::btrfs, 300 * mebibyte));
    const fs::path volume = box / "btrfs/volume";
    SKIP_UNLESS_MADE(quota_group(box / "btrfs", volume, limit));
    const std::string original = random_bytes(file_size);
    box.write("btrfs/volume/f", original);
    std::set<std::string> names{"f"};
    if (r.linked) {
      fs::create_hard_link(volume / "f", volume / "g");
      names.insert("g");
    }
    sync_file_system(volume);
    const struct stat before = status_of(volume / "f");
    posix_run_options options;
    std::vector<std::string> arguments{"f"};
    int descriptor = -1;
    if (r.through_descriptor) {
      descriptor = ::open((volume / "f").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(descriptor, 0);
      options.descriptors = {{3, descriptor}};
      arguments = {"f", "/dev/fd/3"};
    }
    const run_result result = run_scramble(volume, arguments, options);
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    expect_clean_success(result);
    EXPECT_EQ(holding(box.read("btrfs/volume/f"), original), "the new bytes");
    EXPECT_EQ(names_in(volume), names);
    if (r.linked) {
      EXPECT_EQ(holding(box.read("btrfs/volume/g"), original), "the new bytes") << "g";
      EXPECT_EQ(status_of(volume / "g").st_ino, status_of(volume / "f").st_ino)
          << "the names no longer share the file";
    }
    EXPECT_EQ(status_of(volume / "f").st_ino, before.st_ino) << "not written where it stands";
  }
}

// Btrfs seen through overlayfs or bindfs, with less room left than the file takes: overwriting
// it there takes new room, as it does on the Btrfs beneath, which the stacked file system does
// not tell. Through overlayfs, which tells that the blocks are the file's own, the rewrite frees
// them by cutting the file, as `cat new > f` does, and ends all new. Through FUSE, which cannot
// tell whether another file shares them, cutting could free nothing: the rewrite asks for room
// for a whole copy, and is refused with nothing begun.
TEST(NearlyFullFileSystem, BtrfsBeneathAStackedFileSystemEndsAllNewOrIsNotBegun) {
  constexpr std::size_t file_size = 20'000'000;
  constexpr std::uint64_t room = 12'000'000;
  struct row {
    const char* name;
    // Mounts "m" over the Btrfs at "btrfs" and names the file beneath "m/f".
    std::function<unavailable(scratch_mounts&, const sandbox&, std::string&)> stack;
    bool rewritten;
  };
  const row rows[] = {
      {"overlayfs, with the file in its upper layer",
       [](scratch_mounts& mounts, const sandbox& box, std::string& beneath) {
         for (const char* layer : {"lower", "upper", "work"}) {
           fs::create_directory(box / "btrfs" / layer);
         }
         beneath = "btrfs/upper/f";
         return mounts.overlay(box / "btrfs/lower", box / "btrfs/upper", box / "btrfs/work",
                               box / "m");
       },
       true},
      {"bindfs",
       [](scratch_mounts& mounts, const sandbox& box, std::string& beneath) {
         fs::create_directory(box / "btrfs/d");
         beneath = "btrfs/d/f";
         return mounts.bindfs(box / "btrfs/d", box / "m", {});
       },
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.create({{"btrfs/", ""}, {"m/", ""}});
    scratch_mounts mounts;
    SKIP_UNLESS_MADE(mounts.image(box / "btrfs", image_kind::btrfs, 300 * mebibyte));
    std::string beneath;
    SKIP_UNLESS_MADE(r.stack(mounts, box, beneath));
    const std::string original = random_bytes(file_size);
    box.write("m/f", original);
    ASSERT_EQ(holding(box.read(beneath), original), "the old bytes") << "not the file beneath";
    ASSERT_EQ(leave_free(box / "btrfs", "fill", room), "");
    ASSERT_GT(free_bytes(box / "btrfs"), room - mebibyte);
    const std::set<std::string> names = names_in((box / beneath).parent_path());
    const struct stat before = status_once_the_clock_moves(box / beneath, box / "btrfs");

    const run_result result = run_scramble(box.path(), {"m/f"}, posix_run_options{});
    if (r.rewritten) {
      expect_clean_success(result);
      EXPECT_EQ(holding(box.read(beneath), original), "the new bytes") << "the file beneath";
    } else {
      expect_clean_failure(result, expected::write_failure("m/f"));
      expect_not_begun(box, beneath, before, original);
    }
    EXPECT_EQ(names_in((box / beneath).parent_path()), names);
  }
}

// A sparse file seen through bindfs, which shows no holes to SEEK_DATA, with a second name so
// that it is rewritten in place: its holes would come back as written zeros, so it is refused
// with nothing begun, whether the room left would hold it made dense or not.
TEST(NearlyFullFileSystem, SparseFileThroughFuseIsNeverMadeDense) {
  const struct {
    const char* name;
    std::size_t data;
    std::uint64_t length;
  } rows[] = {
      {"room for it made dense", 8 << 10, 1 * mebibyte},
      {"no room for it made dense", 4 * mebibyte, 40 * mebibyte},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const sandbox box;
    box.create({{"ext4/", ""}, {"m/", ""}});
    scratch_mounts mounts;
    SKIP_UNLESS_MADE(mounts.image(box / "ext4", image_kind::ext4, 64 * mebibyte));
    fs::create_directory(box / "ext4/d");
    const fs::path f = box / "ext4/d/f";
    box.write("ext4/d/f", random_bytes(row.data));
    ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(row.length)), 0);
    fs::create_hard_link(f, box / "ext4/d/g");
    ASSERT_EQ(leave_free(box / "ext4", "fill", 12'000'000), "");
    SKIP_UNLESS_MADE(mounts.bindfs(box / "ext4/d", box / "m", {}));
    const std::string original = box.read("ext4/d/f").value_or("");
    const struct stat before = status_once_the_clock_moves(f, box.path());
    ASSERT_LT(before.st_blocks * 512, row.length / 2) << "the file is not sparse";

    const run_result result = run_scramble(box.path(), {"m/f"}, posix_run_options{});
    expect_clean_failure(result, expected::write_failure("m/f"));
    expect_not_begun(box, "ext4/d/f", before, original);
    EXPECT_EQ(status_of(box / "ext4/d/g").st_ino, before.st_ino) << "the names no longer share it";
    EXPECT_EQ(names_in(box / "ext4/d"), (std::set<std::string>{"f", "g"}));
  }
}

// ext4 made with `mkfs.ext4 -m 10`, with room left only in the blocks reserved for root:
// `scramble in out`, where out has a second name and must grow into the reserve, is written by
// root, as root's `cat in > out` is, and refused to an ordinary user with nothing begun.
TEST(NearlyFullFileSystem, ReservedBlocksAreTakenOnlyByRoot) {
  struct row {
    const char* name;
    bool as_root;
  };
  const row rows[] = {{"as root", true}, {"as an ordinary user", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), static_cast<fs::perms>(0755));
    scratch_mounts mounts;
    fs::create_directory(box / "ext4");
    SKIP_UNLESS_MADE(mounts.image(box / "ext4", image_kind::ext4, 64 * mebibyte, {"-m", "10"}));
    const fs::path d = box / "ext4/d";
    fs::create_directory(d);
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    const std::string original = random_bytes(std::size_t{64} << 10);
    box.write("ext4/d/out", original);
    fs::create_hard_link(d / "out", d / "link");
    give_to_unprivileged(d / "out");
    const std::string input = random_bytes(2 * mebibyte);
    box.write("in", input);
    ASSERT_EQ(::chmod((box / "in").c_str(), 0644), 0);
    ASSERT_EQ(leave_free(box / "ext4", "fill", 0), "");
    struct statvfs room {};
    ASSERT_EQ(::statvfs(d.c_str(), &room), 0);
    ASSERT_LT(free_bytes(d), input.size()) << "room outside the reserve";
    ASSERT_GT(std::uint64_t{room.f_bfree} * room.f_frsize, 2 * input.size()) << "no reserve";
    const struct stat before = status_once_the_clock_moves(d / "out", box.path());

    const run_result result = run_scramble(box.path(), {"in", "ext4/d/out"},
                                           r.as_root ? posix_run_options{} : unprivileged());
    if (r.as_root) {
      expect_clean_success(result);
      EXPECT_EQ(holding(box.read("ext4/d/out"), input), "the new bytes")
          << "out held " << holding(box.read("ext4/d/out"), original) << " of its own";
    } else {
      expect_clean_failure(result, expected::write_failure("ext4/d/out"));
      expect_not_begun(box, "ext4/d/out", before, original);
    }
    EXPECT_EQ(status_of(d / "link").st_ino, before.st_ino) << "the names no longer share it";
    EXPECT_EQ(names_in(d), (std::set<std::string>{"out", "link"}));
  }
}

// ---------------------------------------------------------------------------------------------
// Files that `cat > OUTPUT` writes where no second copy can be put beside them.

// A file bound over its name, as /etc/hosts is bound into a container's read-only root, or
// into a directory that is full: written where it is, into the file bound there.
TEST(NoSecondCopy, FileMountedOverItsNameIsWritten) {
  struct row {
    const char* name;
    std::size_t size;
    bool as_owner;
    // Makes the directory "d", with "d/hosts", that the file is bound into.
    std::function<unavailable(scratch_mounts&, const sandbox&)> prepare;
  };
  const auto read_only_directory = [](scratch_mounts& mounts, const sandbox& box) {
    box.create({{"d/", ""}, {"d/hosts", "x\n"}});
    return mounts.bind(box / "d", box / "d", true);
  };
  const auto full_directory = [](scratch_mounts& mounts, const sandbox& box) {
    box.create({{"d/", ""}});
    if (unavailable why = mounts.tmpfs(box / "d", "size=1m,mode=0755"); !why.empty()) {
      return why;
    }
    box.write("d/hosts", "x\n");
    return unavailable(leave_free(box / "d", "fill", 0));
  };
  const row rows[] = {
      {"in a read-only directory, as root", 3000, false, read_only_directory},
      {"in a read-only directory, as the file's owner", 3000, true, read_only_directory},
      {"in a full directory", 200'000, false, full_directory},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), static_cast<fs::perms>(0755));
    const std::string original = random_bytes(r.size);
    box.write("rwfile", original);
    ASSERT_EQ(::chmod((box / "rwfile").c_str(), 0640), 0);
    if (r.as_owner) {
      give_to_unprivileged(box / "rwfile");
    }
    {
      scratch_mounts mounts;
      SKIP_UNLESS_MADE(r.prepare(mounts, box));
      SKIP_UNLESS_MADE(mounts.bind(box / "rwfile", box / "d/hosts"));
      const std::set<std::string> names = names_in(box / "d");
      // What `cat rwfile > d/hosts` needs: the kernel opens it for writing.
      const int writer = ::open((box / "d/hosts").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writer, 0) << std::strerror(errno);
      ::close(writer);

      const run_result result =
          run_scramble(box.path(), {"d/hosts"}, r.as_owner ? unprivileged() : posix_run_options{});
      expect_clean_success(result);
      EXPECT_EQ(holding(box.read("d/hosts"), original), "the new bytes");
      EXPECT_EQ(names_in(box / "d"), names);
    }
    EXPECT_EQ(holding(box.read("rwfile"), original), "the new bytes") << "the bound file";
    EXPECT_EQ(mode_of(box / "rwfile"), 0640u);
    EXPECT_EQ(status_of(box / "rwfile").st_uid, r.as_owner ? nobody_id : ::geteuid());
    if (fs::exists(box / "d/hosts")) {
      EXPECT_EQ(box.read("d/hosts"), "x\n") << "the file beneath the mount changed";
    }
  }
}

// A tmpfs with no room, or no inode, for a second copy of the file: written in place.
TEST(NoSecondCopy, FileSystemWithoutRoomOrInodeForACopyIsWrittenInPlace) {
  struct row {
    const char* name;
    const char* options;
    std::size_t size;
    bool use_up_inodes;
  };
  const row rows[] = {
      {"a 6 MB file on a 10 MB tmpfs", "size=10m", 6'000'000, false},
      {"a tmpfs whose inodes are used up", "size=10m,nr_inodes=8", 3000, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.create({{"d/", ""}});
    scratch_mounts mounts;
    SKIP_UNLESS_MADE(mounts.tmpfs(box / "d", r.options));
    const std::string original = random_bytes(r.size);
    box.write("d/f", original);
    ASSERT_EQ(::chmod((box / "d/f").c_str(), 0640), 0);
    if (r.use_up_inodes) {
      for (int count = 0;; ++count) {
        const fs::path extra = box / "d" / ("extra" + std::to_string(count));
        const int fd = ::open(extra.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
          ASSERT_EQ(errno, ENOSPC);
          break;
        }
        ::close(fd);
      }
    }
    const std::set<std::string> names = names_in(box / "d");
    expect_clean_success(run_scramble(box.path(), {"d/f"}, posix_run_options{}));
    EXPECT_EQ(holding(box.read("d/f"), original), "the new bytes");
    EXPECT_EQ(mode_of(box / "d/f"), 0640u);
    EXPECT_EQ(names_in(box / "d"), names);
  }
}

// bindfs --chmod-deny refuses to change a mode, --xattr-ro to set an attribute, such as the
// access list of a new file; neither stops a write in place, which keeps both.
TEST(NoSecondCopy, FuseFileSystemThatRefusesOrHidesModesOrAttributesIsWrittenInPlace) {
  struct row {
    const char* name;
    std::vector<std::string> options;
    bool access_list;
    int flags;  // chattr +FLAGS on the file beneath, which FUSE does not show
  };
  const row rows[] = {
      {"--chmod-deny", {"--chmod-deny"}, false, 0},
      {"--chmod-deny, with an access list", {"--chmod-deny"}, true, 0},
      {"--xattr-ro, with an access list", {"--xattr-ro"}, true, 0},
      {"--xattr-none, with an access list that it does not show", {"--xattr-none"}, true, 0},
      {"inode flags that it does not show", {}, false, FS_NODUMP_FL | FS_NOATIME_FL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.create({{"src/", ""}, {"m/", ""}});
    scratch_mounts mounts;
    // On a tmpfs of its own, which keeps access lists.
    SKIP_UNLESS_MADE(mounts.tmpfs(box / "src", "size=4m,mode=0755"));
    const std::string original = random_bytes(3000);
    box.write("src/f", original);
    ASSERT_EQ(::chmod((box / "src/f").c_str(), 0640), 0);
    if (r.access_list) {
      const fs::path setfacl = find_tool("setfacl");
      if (setfacl.empty()) {
        GTEST_SKIP() << "setfacl (Debian package acl) is not installed";
      }
      const command_result listed =
          run_tool({setfacl.string(), "-m", "u:nobody:rw,g::r", (box / "src/f").string()});
      ASSERT_EQ(listed.status, 0) << listed.output;
    }
    if (r.flags != 0 && !add_flags(box / "src/f", r.flags)) {
      GTEST_SKIP() << "chattr: " << std::strerror(errno);
    }
    const std::optional<std::string> list = access_list_of(box / "src/f");
    ASSERT_EQ(list.has_value(), r.access_list);
    const mode_t mode = mode_of(box / "src/f");
    SKIP_UNLESS_MADE(mounts.bindfs(box / "src", box / "m", r.options));
    // What `cat > m/f` needs: the kernel opens it for writing.
    const int writer = ::open((box / "m/f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ::close(writer);

    expect_clean_success(run_scramble(box.path(), {"m/f"}, posix_run_options{}));
    EXPECT_EQ(holding(box.read("m/f"), original), "the new bytes");
    EXPECT_EQ(holding(box.read("src/f"), original), "the new bytes") << "the source";
    EXPECT_EQ(mode_of(box / "src/f"), mode);
    EXPECT_EQ(access_list_of(box / "src/f"), list);
    EXPECT_EQ(flags_of(box / "src/f").value_or(0) & r.flags, r.flags);
    EXPECT_EQ(names_in(box / "src"), (std::set<std::string>{"f"}));
  }
}

// Another process that holds `file` open for reading and writing as its descriptor 3, until
// the end of the test.
class descriptor_holder {
 public:
  explicit descriptor_holder(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    int ready[2];
    if (fd < 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    // Both ends above fd, itself 3 or more, so that taking descriptor 3 closes neither.
    pid_ = ::fork();
    if (pid_ == 0) {
      const char taken = ::dup2(fd, 3) == 3 ? 1 : 0;
      (void)::write(ready[1], &taken, 1);
      for (;;) {
        ::pause();
      }
    }
    ::close(fd);
    ::close(ready[1]);
    // It says when descriptor 3 is the file; should it end first, it says nothing.
    pollfd said{ready[0], POLLIN, 0};
    char taken = 0;
    holds_ =
        pid_ > 0 && ::poll(&said, 1, 60'000) == 1 && ::read(ready[0], &taken, 1) == 1 && taken == 1;
    ::close(ready[0]);
  }
  descriptor_holder(const descriptor_holder&) = delete;
  descriptor_holder& operator=(const descriptor_holder&) = delete;
  ~descriptor_holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool holds() const { return holds_; }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

// `sleep 30 3<>z & scramble in /proc/$!/fd/3` writes z, as `cat in > /proc/$!/fd/3` does.
TEST(NoSecondCopy, AnotherProcessesDescriptorIsWritten) {
  struct row {
    const char* name;
    std::string old_content;
    int own_descriptor;  // the run's own descriptor 3: none, or the same file, opened so
  };
  const std::string input = expected::all_byte_values(3000);
  const row rows[] = {
      {"over a longer file", random_bytes(5000), 0},
      {"over a shorter file", "old\n", 0},
      // Its own descriptor 3 reaching the same file does not make the other's its own.
      {"with the run's own descriptor 3 appending to the same file", "old\n", O_WRONLY | O_APPEND},
      {"with the run's own descriptor 3 reading the same file", "old\n", O_RDONLY},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box;
    box.write("in", input);
    box.write("z", r.old_content);
    const descriptor_holder holder(box / "z");
    ASSERT_TRUE(holder.holds()) << "the other process never had z as its descriptor 3";
    posix_run_options options;
    const int own =
        r.own_descriptor == 0 ? -1 : ::open((box / "z").c_str(), r.own_descriptor | O_CLOEXEC);
    if (own >= 0) {
      options.descriptors = {{3, own}};
    }
    const std::string output = "/proc/" + std::to_string(holder.pid()) + "/fd/3";
    const run_result result = run_scramble(box.path(), {"in", output}, options);
    if (own >= 0) {
      ::close(own);
    }
    expect_clean_success(result);
    EXPECT_EQ(holding(box.read("in"), input), "the old bytes") << "the input";
    EXPECT_EQ(holding(box.read("z"), input), "the new bytes")
        << "z held " << holding(box.read("z"), r.old_content) << " of its own";
    EXPECT_EQ(names_in(box.path()), (std::set<std::string>{"in", "z"}));
  }
}

// ---------------------------------------------------------------------------------------------
// What a write in place keeps and a replacement loses.

// `ln a b; scramble a`: every name of the file sees the new bytes. With `scramble a b`, INPUT
// and OUTPUT are one file, rewritten in place as `scramble a` would rewrite it, whichever
// directory it is in.
TEST(HardLinks, EveryNameSeesTheNewBytes) {
  const struct {
    const char* situation;
    std::vector<std::string> arguments;
  } runs[] = {
      {"the file by one of its names", {"a"}},
      {"a link of the input as the output", {"a", "b"}},
  };
  for (const auto& run : runs) {
    for (const bool writable : {true, false}) {
      SCOPED_TRACE(std::string(run.situation) + (writable
                                                     ? ", in a directory the user may write"
                                                     : ", in a directory the user cannot write"));
      const sandbox box(place_unprivileged_can_reach());
      fs::permissions(box.path(), static_cast<fs::perms>(0755));
      const std::string original = random_bytes(3000);
      fs::create_directory(box / "d");
      box.write("d/a", original);
      ASSERT_EQ(::chmod((box / "d/a").c_str(), 0640), 0);
      give_to_unprivileged(box / "d/a");
      fs::create_hard_link(box / "d/a", box / "d/b");
      make_directory(box / "d", writable);
      const run_result result = run_scramble(box / "d", run.arguments, unprivileged());
      fs::permissions(box / "d", static_cast<fs::perms>(0755));
      expect_clean_success(result);
      EXPECT_EQ(holding(box.read("d/a"), original), "the new bytes") << "a";
      EXPECT_EQ(holding(box.read("d/b"), original), "the new bytes") << "b";
      EXPECT_EQ(names_in(box / "d"), (std::set<std::string>{"a", "b"}));
      const struct stat a = status_of(box / "d/a");
      EXPECT_EQ(a.st_ino, status_of(box / "d/b").st_ino) << "the names no longer share the file";
      EXPECT_EQ(a.st_nlink, 2u);
      EXPECT_EQ(a.st_mode & 07777, 0640u);
      EXPECT_EQ(a.st_uid, ::geteuid() == 0 ? nobody_id : ::geteuid());
    }
  }
}

// `mount --bind a b; scramble a b`: the same one file, rewritten in place.
TEST(HardLinks, OutputThatIsTheInputMountedElsewhereIsRewrittenLikeTheInput) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "in a directory the user may write"
                          : "in a directory the user cannot write");
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), static_cast<fs::perms>(0755));
    const std::string original = random_bytes(3000);
    box.create({{"d/", ""}, {"d/b", "under the mount\n"}});
    box.write("d/a", original);
    ASSERT_EQ(::chmod((box / "d/a").c_str(), 0640), 0);
    give_to_unprivileged(box / "d/a");
    {
      scratch_mounts mounts;
      SKIP_UNLESS_MADE(mounts.bind(box / "d/a", box / "d/b"));
      make_directory(box / "d", writable);
      const run_result result = run_scramble(box / "d", {"a", "b"}, unprivileged());
      fs::permissions(box / "d", static_cast<fs::perms>(0755));
      expect_clean_success(result);
      EXPECT_EQ(holding(box.read("d/b"), original), "the new bytes") << "b";
      EXPECT_EQ(names_in(box / "d"), (std::set<std::string>{"a", "b"}));
    }
    EXPECT_EQ(holding(box.read("d/a"), original), "the new bytes") << "a";
    EXPECT_EQ(box.read("d/b"), "under the mount\n");
    EXPECT_EQ(mode_of(box / "d/a"), 0640u);
    EXPECT_EQ(status_of(box / "d/a").st_uid, nobody_id);
  }
}

// `mount --bind f elsewhere; scramble f`: the file mounted on another path is another of its
// names, which a new file under the first one would not reach, as writing to it does.
TEST(HardLinks, FileMountedElsewhereSeesTheNewBytes) {
  if (emulator_hides_mount_ids()) {
    GTEST_SKIP() << "the emulator passes statx's mount ID on as 0, so no mount can be told apart";
  }
  struct row {
    const char* name;
    bool on_btrfs;          // whose mounts show another device number than their files
    bool hidden_from_user;  // the other path is in a directory the user cannot search
  };
  const row rows[] = {
      {"in the sandbox's file system", false, false},
      {"on btrfs", true, false},
      {"where the user cannot reach the other path", false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const sandbox box(place_unprivileged_can_reach());
    fs::permissions(box.path(), static_cast<fs::perms>(0755));
    scratch_mounts mounts;
    const std::string under = r.on_btrfs ? "btrfs/" : "";
    if (r.on_btrfs) {
      fs::create_directory(box / "btrfs");
      SKIP_UNLESS_MADE(mounts.image(box / "btrfs", image_kind::btrfs, 300 * mebibyte));
    }
    const fs::path root = box / under;
    const std::string original = random_bytes(3000);
    fs::create_directories(root / "d");
    fs::create_directories(root / "hidden");
    fs::permissions(root / "d", static_cast<fs::perms>(0777));
    fs::permissions(root / "hidden", static_cast<fs::perms>(0700));
    box.write(under + "d/f", original);
    box.write(under + "hidden/view", "");
    give_to_unprivileged(root / "d/f");
    const struct stat before = status_of(root / "d/f");
    SKIP_UNLESS_MADE(mounts.bind(root / "d/f", root / "hidden/view"));
    const run_result result =
        run_scramble(root / "d", {"f"}, r.hidden_from_user ? unprivileged() : posix_run_options{});
    expect_clean_success(result);
    EXPECT_EQ(holding(box.read(under + "hidden/view"), original), "the new bytes");
    EXPECT_EQ(status_of(root / "d/f").st_ino, before.st_ino);
    EXPECT_EQ(names_in(root / "d"), (std::set<std::string>{"f"}));
  }
}

// Whether a file is also mounted on another path, as listmount and statmount tell it and, where
// the shim makes them fail as a kernel without them does, as /proc/self/mountinfo tells it.
// Only the file itself mounted elsewhere keeps it from being replaced: a mount of a directory
// above it sees the new file under the same name, and so does every other path when a mount
// of another file of the same file system, whatever its mount point's name, is told apart.
TEST(MountsElsewhere, OnlyTheFileMountedElsewhereIsRewrittenInPlace) {
  if (emulator_hides_mount_ids()) {
    GTEST_SKIP() << "the emulator passes statx's mount ID on as 0, so no mount can be told apart";
  }
  struct row {
    const char* name;
    bool on_btrfs_subvolume;
    // Mounts what the row needs in `root`, which holds "d/f", "view", "dirview/", "other" and
    // "mark ".
    std::function<unavailable(scratch_mounts&, const fs::path& root)> prepare;
    const char* output;   // the path the run is given, relative to root
    const char* seen_at;  // another path that must show the new bytes
    bool in_place;
    bool without_proc = false;
  };
  const auto file_bound = [](scratch_mounts& mounts, const fs::path& root) {
    return mounts.bind(root / "d/f", root / "view");
  };
  const auto directory_bound = [](scratch_mounts& mounts, const fs::path& root) {
    return mounts.bind(root / "d", root / "dirview");
  };
  const row rows[] = {
      {"the file bound on another path", false, file_bound, "d/f", "view", true},
      {"the file bound on another path, and reached through a bind mount of its directory", false,
       [&](scratch_mounts& mounts, const fs::path& root) {
         const unavailable why = directory_bound(mounts, root);
         return why.empty() ? file_bound(mounts, root) : why;
       },
       "dirview/f", "view", true},
      {"the file bound on another path by a second name that it has lost", false,
       [](scratch_mounts& mounts, const fs::path& root) {
         fs::create_hard_link(root / "d/f", root / "d/g");
         unavailable why = mounts.bind(root / "d/g", root / "view");
         fs::remove(root / "d/g");
         return why;
       },
       "d/f", "view", true},
      {"the file bound on another path, and /proc hidden", false, file_bound, "d/f", "view", true,
       true},
      {"the file bound on another path after 300 other mounts", false,
       [&](scratch_mounts& mounts, const fs::path& root) {
         for (int mount = 0; mount < 300; ++mount) {
           const fs::path at = root / "many" / std::to_string(mount);
           fs::create_directories(at);
           if (unavailable why = mounts.tmpfs(at, "size=4k"); !why.empty()) {
             return why;
           }
         }
         return file_bound(mounts, root);
       },
       "d/f", "view", true},
      {"its directory bound on another path", false, directory_bound, "d/f", "dirview/f", false},
      {"another file bound on a path that ends in a space", false,
       [](scratch_mounts& mounts, const fs::path& root) {
         return mounts.bind(root / "other", root / "mark ");
       },
       "d/f", "d/f", false},
      // Last, as a row that cannot be made here skips the rest.
      {"in a btrfs subvolume, the file bound on another path", true, file_bound, "d/f", "view",
       true},
  };
  for (const row& r : rows) {
    for (const bool with_mount_calls : {true, false}) {
      if (!with_mount_calls && why_no_preloaded_library()) {
        continue;  // the shim that refuses listmount and statmount cannot be loaded
      }
      SCOPED_TRACE(std::string(r.name) + (with_mount_calls ? ", with listmount and statmount"
                                                           : ", from /proc/self/mountinfo"));
      if (r.without_proc && (runs_emulated() || is_sanitized() || !can_hide_proc())) {
        continue;  // the emulator and the sanitizers themselves need /proc, or no namespace
      }
      const sandbox box;
      scratch_mounts mounts;
      fs::path root = box.path();
      if (r.on_btrfs_subvolume) {
        fs::create_directory(box / "btrfs");
        SKIP_UNLESS_MADE(mounts.image(box / "btrfs", image_kind::btrfs, 300 * mebibyte));
        const fs::path btrfs = find_tool("btrfs");
        if (btrfs.empty()) {
          GTEST_SKIP() << "btrfs (Debian package btrfs-progs) is not installed";
        }
        const command_result made =
            run_tool({btrfs.string(), "subvolume", "create", (box / "btrfs/sub").string()});
        ASSERT_EQ(made.status, 0) << made.output;
        root = box / "btrfs/sub";
      }
      const std::string base = r.on_btrfs_subvolume ? "btrfs/sub/" : "";
      const std::string original = random_bytes(3000);
      fs::create_directories(root / "d");
      fs::create_directories(root / "dirview");
      box.write(base + "d/f", original);
      box.write(base + "view", "");
      box.write(base + "other", "another file\n");
      box.write(base + "mark ", "");
      SKIP_UNLESS_MADE(r.prepare(mounts, root));
      const struct stat before = status_of(root / "d/f");
      posix_run_options options;
      if (!with_mount_calls) {
        options.preload = SCRAMBLE_FAULT_INJECTION;
        options.environment = {"SCRAMBLE_NO_MOUNT_CALLS=1"};
      }
      if (r.without_proc) {
        options.wrapper = hiding_proc();
      }
      expect_clean_success(run_scramble(root, {r.output}, options));
      EXPECT_EQ(holding(box.read(base + r.output), original), "the new bytes");
      EXPECT_EQ(holding(box.read(base + r.seen_at), original), "the new bytes") << r.seen_at;
      EXPECT_EQ(status_of(root / "d/f").st_ino == before.st_ino, r.in_place)
          << (r.in_place ? "replaced, although mounted elsewhere" : "rewritten in place");
      EXPECT_EQ(names_in(root / "d"), (std::set<std::string>{"f"}));
    }
  }
}

// A file bound on a path longer than statmount can return, about 9,000 bytes, made and read
// through descriptors as no call takes such a path: what that mount shows cannot be told, so
// it counts as maybe the file, which is rewritten where it is, and the long path sees the new
// bytes.
TEST(MountsElsewhere, FileBoundWhereItsPathIsTooLongToTellIsRewrittenInPlace) {
  const sandbox box;
  scratch_mounts mounts;
  fs::create_directory(box / "deep");
  SKIP_UNLESS_MADE(mounts.tmpfs(box / "deep", "size=1m"));
  const std::string original = random_bytes(3000);
  box.write("f", original);
  const std::string name(250, 'd');
  int directory = ::open((box / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  std::size_t path_length = (box / "deep").string().size();
  for (int level = 0; level < 36; ++level) {
    ASSERT_EQ(::mkdirat(directory, name.c_str(), 0755), 0);
    const int below = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    directory = below;
    ASSERT_GE(directory, 0);
    path_length += 1 + name.size();
  }
  ASSERT_GT(path_length, 9000u);
  const int view = ::openat(directory, "view", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(view, 0);
  ::close(view);
  // Bound from the deep directory, where the mount point's path is short.
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  ASSERT_EQ(::fchdir(directory), 0);
  const bool bound = ::mount((box / "f").c_str(), "view", nullptr, MS_BIND, nullptr) == 0;
  const int error = errno;
  ASSERT_EQ(::fchdir(here), 0);
  ::close(here);
  if (!bound) {
    ::close(directory);
    GTEST_SKIP() << "no bind mounts here: " << std::strerror(error);
  }
  const ino_t before = status_of(box / "f").st_ino;

  expect_clean_success(run_scramble(box.path(), {"f"}, posix_run_options{}));
  EXPECT_EQ(holding(box.read("f"), original), "the new bytes");
  EXPECT_EQ(status_of(box / "f").st_ino, before) << "replaced, although mounted elsewhere";
  const int seen = ::openat(directory, "view", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(seen, 0);
  std::string shown(original.size() + 1, '\0');
  const ssize_t got = ::read(seen, shown.data(), shown.size());
  ::close(seen);
  ::close(directory);
  shown.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  EXPECT_EQ(holding(shown, original), "the new bytes") << "the long path";
}

// `mount --bind d/f view` while `scramble d/f` writes or syncs the copy that is to replace the
// file: the mount table is read once the copy is synced, just before the rename, so the copy
// is dropped and the file itself is rewritten, which the other path sees.
TEST(MountsElsewhere, FileMountedElsewhereDuringItsCopySeesTheNewBytes) {
  if (const auto why = why_no_preloaded_library("run a command"); why) {
    GTEST_SKIP() << *why;
  }
  const fs::path mount = find_tool("mount");
  if (mount.empty()) {
    GTEST_SKIP() << "mount (Debian package mount) is not installed";
  }
  for (const bool with_mount_calls : {true, false}) {
    for (const char* mounted_at : {"write", "fsync"}) {
      SCOPED_TRACE(
          std::string("mounted before the copy's first ") + mounted_at +
          (with_mount_calls ? ", with listmount and statmount" : ", from /proc/self/mountinfo"));
      const sandbox box;
      scratch_mounts mounts;
      box.create({{"probe", ""}, {"probe view", ""}, {"view", ""}, {"d/", ""}});
      // Also moves this process, and so the run, into a mount namespace of its own.
      SKIP_UNLESS_MADE(mounts.bind(box / "probe", box / "probe view"));
      const std::string original = random_bytes(3000);
      const fs::path log = box / "calls";
      const auto run = [&](std::vector<std::string> environment) {
        posix_run_options options;
        options.preload = SCRAMBLE_FAULT_INJECTION;
        options.environment = std::move(environment);
        options.environment.push_back("SCRAMBLE_FAULT_ARM=f");
        if (!with_mount_calls) {
          options.environment.push_back("SCRAMBLE_NO_MOUNT_CALLS=1");
        }
        return run_scramble(box / "d", {"f"}, options);
      };
      box.write("d/f", original);
      expect_clean_success(run({"SCRAMBLE_FAULT_LOG=" + log.string()}));
      // The first call of that name once the copy's first byte is written.
      std::size_t call = 0;
      bool written = false;
      std::ifstream calls(log);
      for (std::string name; std::getline(calls, name);) {
        ++call;
        written = written || name == "write";
        if (written && name == mounted_at) {
          break;
        }
      }
      ASSERT_TRUE(written);
      fs::remove(log);
      box.write("d/f", original);
      const struct stat before = status_of(box / "d/f");
      expect_clean_success(run({"SCRAMBLE_RUN_AT=" + std::to_string(call),
                                "SCRAMBLE_RUN_COMMAND=" + quoted(mount) + " --bind f ../view"}));
      EXPECT_EQ(holding(box.read("view"), original), "the new bytes");
      EXPECT_EQ(::umount2((box / "view").c_str(), MNT_DETACH), 0) << "the mount was never made";
      EXPECT_EQ(holding(box.read("d/f"), original), "the new bytes");
      EXPECT_EQ(status_of(box / "d/f").st_ino, before.st_ino) << "replaced, although mounted";
      EXPECT_EQ(names_in(box / "d"), (std::set<std::string>{"f"}));
    }
  }
}

// A chroot at `root`: the system's directories of programs and libraries bound in, or linked
// as the system links them, and /proc bound in. `root` itself is no mount point, as with a
// chroot made by hand: the mount that it lies on has its mount point outside it.
unavailable make_chroot(scratch_mounts& mounts, const fs::path& root) {
  fs::create_directories(root);
  fs::permissions(root, static_cast<fs::perms>(0755));
  for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr", "proc"}) {
    const fs::path system = fs::path("/") / top;
    if (fs::is_symlink(system)) {
      fs::create_symlink(fs::read_symlink(system), root / top);
    } else if (fs::is_directory(system)) {
      fs::create_directory(root / top);
      if (unavailable why = mounts.bind(system, root / top); !why.empty()) {
        return why;
      }
    }
  }
  return {};
}

// `chroot ROOT scramble /d/f`: the mount that the file is reached through lies outside the
// process's root, and its mount point cannot be seen there, by an ordinary user not even asked
// about. The mounts' roots still tell that no other path shows the file, so that it is replaced
// by a new one, and that a bind mount of it does, so that it is rewritten where it is.
TEST(MountsElsewhere, InAChrootOnlyTheFileMountedElsewhereIsRewrittenInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a chroot";
  }
  if (runs_emulated()) {
    GTEST_SKIP() << "the emulator runs the program from outside the chroot";
  }
  struct row {
    const char* name;
    bool as_user;
    bool bound_elsewhere;
  };
  const row rows[] = {
      {"as an ordinary user", true, false},
      {"as an ordinary user, the file bound on another path", true, true},
      {"as root", false, false},
      {"as root, the file bound on another path", false, true},
  };
  for (const row& r : rows) {
    for (const bool with_mount_calls : {true, false}) {
      if (!with_mount_calls && why_no_preloaded_library()) {
        continue;  // the shim that refuses listmount and statmount cannot be loaded
      }
      SCOPED_TRACE(std::string(r.name) + (with_mount_calls ? ", with listmount and statmount"
                                                           : ", from /proc/self/mountinfo"));
      const sandbox box(place_unprivileged_can_reach());
      fs::permissions(box.path(), static_cast<fs::perms>(0755));
      scratch_mounts mounts;
      const fs::path root = box / "root";
      SKIP_UNLESS_MADE(make_chroot(mounts, root));
      const std::string original = random_bytes(3000);
      fs::create_directory(root / "d");
      fs::permissions(root / "d", static_cast<fs::perms>(0777));
      box.write("root/d/f", original);
      box.write("root/view", "");
      give_to_unprivileged(root / "d/f");
      if (r.bound_elsewhere) {
        SKIP_UNLESS_MADE(mounts.bind(root / "d/f", root / "view"));
      }
      const struct stat before = status_of(root / "d/f");
      // The program under test, and the shim that refuses listmount and statmount as a kernel
      // without them does, put in the chroot and run there.
      const std::string in_the_chroot =
          "user=$1 preload=$2 && cp \"$3\" \"$0/fault_injection.so\" && "
          "cp \"$4\" \"$0/scramble\" && chmod 0755 \"$0/scramble\" && shift 4 && "
          "exec /usr/sbin/chroot \"$user\" \"$0\" /usr/bin/env $preload /scramble \"$@\"";
      posix_run_options options;
      options.wrapper = {"/bin/sh",
                         "-c",
                         in_the_chroot,
                         root.string(),
                         std::string("--userspec=") + (r.as_user ? "65534:65534" : "0:0"),
                         with_mount_calls ? "--"
                                          : "LD_PRELOAD=/fault_injection.so "
                                            "SCRAMBLE_NO_MOUNT_CALLS=1",
                         SCRAMBLE_FAULT_INJECTION};
      expect_clean_success(run_scramble(root, {"/d/f"}, options));
      EXPECT_EQ(holding(box.read("root/d/f"), original), "the new bytes");
      if (r.bound_elsewhere) {
        EXPECT_EQ(holding(box.read("root/view"), original), "the new bytes");
      }
      EXPECT_EQ(status_of(root / "d/f").st_ino == before.st_ino, r.bound_elsewhere)
          << (r.bound_elsewhere ? "replaced, although mounted elsewhere" : "rewritten in place");
      EXPECT_EQ(names_in(root / "d"), (std::set<std::string>{"f"}));
    }
  }
}

// chattr flags and project IDs of a file rewritten as root in a directory root may write.
struct kept_attributes {
  int flags = 0;                         // chattr +FLAGS
  std::optional<std::uint32_t> project;  // chattr -p PROJECT
  bool flags_on_empty_file = false;      // +C takes only while the file is empty
};

void expect_attributes_kept(const sandbox& box, const std::string& under,
                            const kept_attributes& wanted) {
  const std::string original = random_bytes(20000);
  const fs::path root = box / under;
  const fs::path f = root / "f";
  box.write(under + "/f", wanted.flags_on_empty_file ? std::string() : original);
  // An emulator may not pass these calls on.
  if (!add_flags(f, wanted.flags)) {
    GTEST_SKIP() << "chattr: " << std::strerror(errno);
  }
  if (wanted.flags_on_empty_file) {
    box.write(under + "/f", original);
  }
  if (wanted.project) {
    if (!set_project(f, *wanted.project)) {
      GTEST_SKIP() << "chattr -p: " << std::strerror(errno);
    }
  }
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  const std::optional<int> flags = flags_of(f);
  ASSERT_TRUE(flags);
  ASSERT_EQ(*flags & wanted.flags, wanted.flags);
  const std::set<std::string> names = names_in(root);

  expect_clean_success(run_scramble(root, {"f"}, posix_run_options{}));
  EXPECT_EQ(holding(box.read(under + "/f"), original), "the new bytes");
  EXPECT_EQ(mode_of(f), 0640u);
  EXPECT_EQ(names_in(root), names);
  const std::optional<int> flags_after = flags_of(f);
  ASSERT_TRUE(flags_after);
  EXPECT_EQ(*flags_after & wanted.flags, wanted.flags)
      << std::hex << "flags were " << *flags << ", are " << *flags_after;
  if (wanted.project) {
    EXPECT_EQ(project_of(f), wanted.project);
  }
}

// A file system made for a test of the flags that a file keeps.
struct kept_flags_row {
  const char* name;
  image_kind kind;
  std::uint64_t size;
  kept_attributes wanted;
};

// Names a row in test output, rather than dumping its bytes.
void PrintTo(const kept_flags_row& row, std::ostream* out) {
  *out << row.name;
}

class InodeFlags : public ::testing::TestWithParam<kept_flags_row> {};

TEST_P(InodeFlags, AreKeptByTheFileThatReplacesIt) {
  const kept_flags_row& row = GetParam();
  const sandbox box;
  scratch_mounts mounts;
  fs::create_directory(box / "made");
  SKIP_UNLESS_MADE(mounts.image(box / "made", row.kind, row.size));
  expect_attributes_kept(box, "made", row.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    OnTheirFileSystems, InodeFlags,
    ::testing::Values(
        // chattr +d +A +S +u: no dump, no access times, synchronous writes, undeletable.
        kept_flags_row{"Ext4Flags",
                       image_kind::ext4,
                       64 * mebibyte,
                       {FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_UNRM_FL, {}, false}},
        // chattr +j: data journalled, a flag that takes CAP_SYS_RESOURCE to set.
        kept_flags_row{"Ext4DataJournalling",
                       image_kind::ext4,
                       64 * mebibyte,
                       {FS_JOURNAL_DATA_FL, {}, false}},
        kept_flags_row{"XfsProjectId", image_kind::xfs, 300 * mebibyte, {0, 42, false}},
        kept_flags_row{
            "BtrfsNoCopyOnWrite", image_kind::btrfs, 300 * mebibyte, {FS_NOCOW_FL, {}, true}}),
    [](const ::testing::TestParamInfo<kept_flags_row>& made) { return made.param.name; });

// `xfs_io -c 'chattr +f' -c 'extsize 1m' f`: the extended flags and the hints that XFS keeps
// beside the ones chattr shows.
TEST_F(InodeFlags, XfsExtendedFlagsAndHintsAreKept) {
  const sandbox box;
  scratch_mounts mounts;
  fs::create_directory(box / "xfs");
  SKIP_UNLESS_MADE(mounts.image(box / "xfs", image_kind::xfs, 300 * mebibyte));
  const fs::path f = box / "xfs/f";
  box.write("xfs/f", "");
  const auto extended = [&](struct fsxattr& attributes) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    return read;
  };
  struct fsxattr wanted {};
  if (!extended(wanted)) {
    GTEST_SKIP() << "FS_IOC_FSGETXATTR: " << std::strerror(errno);
  }
  wanted.fsx_xflags |= FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE;
  wanted.fsx_extsize = 1 << 20;
  {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool set = ::ioctl(fd, FS_IOC_FSSETXATTR, &wanted) == 0;
    ::close(fd);
    if (!set) {
      GTEST_SKIP() << "FS_IOC_FSSETXATTR: " << std::strerror(errno);
    }
  }
  const std::string original = random_bytes(20000);
  box.write("xfs/f", original);  // after the hint, which XFS takes only while the file is empty
  expect_clean_success(run_scramble(box.path(), {"xfs/f"}, posix_run_options{}));
  EXPECT_EQ(holding(box.read("xfs/f"), original), "the new bytes");
  struct fsxattr now {};
  ASSERT_TRUE(extended(now));
  EXPECT_EQ(now.fsx_xflags & (FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE),
            FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE);
  EXPECT_EQ(now.fsx_extsize, 1u << 20);
}

// `fallocate -l 4096 f`: XFS tells ever after that the file had room reserved, which is no
// flag of the file to carry over. A write-only file, which cannot be rewritten in place, as
// its old bytes cannot be read, is still replaced.
TEST_F(InodeFlags, XfsFileWithReservedRoomIsReplaced) {
  const sandbox box(place_unprivileged_can_reach());
  fs::permissions(box.path(), static_cast<fs::perms>(0755));
  scratch_mounts mounts;
  fs::create_directory(box / "xfs");
  SKIP_UNLESS_MADE(mounts.image(box / "xfs", image_kind::xfs, 300 * mebibyte));
  const fs::path f = box / "xfs/f";
  box.write("xfs/f", "old");
  {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct fsxattr attributes {};
    const bool reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0 &&
                          ::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0 &&
                          (attributes.fsx_xflags & FS_XFLAG_PREALLOC) != 0;
    ::close(fd);
    if (!reserved) {
      GTEST_SKIP() << "XFS shows no room reserved by fallocate here";
    }
  }
  ASSERT_EQ(::chmod(f.c_str(), 0200), 0);
  give_to_unprivileged(f);
  give_to_unprivileged(box / "xfs");
  const std::string content = random_bytes(3000);
  box.write("in", content);
  expect_clean_success(run_scramble(box.path(), {"in", "xfs/f"}, unprivileged()));
  EXPECT_EQ(box.read("xfs/f"), scrambled(content));
  EXPECT_EQ(mode_of(f), 0200u);
  EXPECT_EQ(names_in(box / "xfs"), (std::set<std::string>{"f"}));
}

// `scramble name.txt` in a case-insensitive directory that holds Name.TXT keeps that name.
TEST(CaseInsensitiveNames, NameTheDirectoryHoldsIsKept) {
  if (!fs::exists("/sys/fs/ext4/features/casefold")) {
    GTEST_SKIP() << "this kernel's ext4 has no case-insensitive directories";
  }
  const sandbox box;
  scratch_mounts mounts;
  fs::create_directory(box / "ext4");
  SKIP_UNLESS_MADE(mounts.image(box / "ext4", image_kind::ext4, 64 * mebibyte, {"-O", "casefold"}));
  const fs::path d = box / "ext4/d";
  fs::create_directory(d);
  if (!add_flags(d, FS_CASEFOLD_FL)) {
    GTEST_SKIP() << "chattr +F: " << std::strerror(errno);
  }
  const std::string original = random_bytes(3000);
  box.write("ext4/d/Name.TXT", original);
  ASSERT_TRUE(box.read("ext4/d/name.txt") == original) << "the directory tells case apart";

  expect_clean_success(run_scramble(d, {"name.txt"}, posix_run_options{}));
  EXPECT_EQ(names_in(d), (std::set<std::string>{"Name.TXT"}));
  EXPECT_EQ(holding(box.read("ext4/d/Name.TXT"), original), "the new bytes");
}

}  // namespace
