// The mount table's lines as /proc/self/mountinfo writes them, a file's path in its file
// system, and the choice of the mounts that may show the file on another path: pure functions,
// tested without a mount.

#include "posix/mount_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using scramble::posix::mount_entry;
using scramble::posix::superblock;

// Each row is one line and what parse_mountinfo_line() must make of it. The ID, the device, the
// root and the mount point are compared; the parent's ID, the options and what follows them stand
// in the lines to be passed over.
TEST(MountTable, LinesAreReadWithTheirPathsUnescaped) {
  struct row {
    const char* name;
    std::string line;
    // Nothing where the parser has to refuse the line instead of giving a half-read entry.
    std::optional<mount_entry> expected;
  };
  // The kernel writes a space, tab, newline or backslash in a path as a backslash and three octal
  // digits, since spaces separate the fields: 040 is 32, a space, and 134 is 92, a backslash. The
  // backslashes are doubled here for C++. In /x\9zz the 9 is no octal digit, and in /y\04 the
  // field ends after two digits, so both stay as written. A space that ends a field is part of the
  // path and must not be trimmed with the separator.
  const row rows[] = {
      {"a whole file system", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw",
       mount_entry{22, {8, 1}, "/", "/"}},
      {"part of one, with optional fields",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:5 - ext3 /dev/root rw",
       mount_entry{36, {98, 0}, "/mnt1", "/mnt2"}},
      {"a space at the very end of the mount point",
       "40 30 0:45 /d/f /tmp/a\\040 rw - tmpfs none rw",
       mount_entry{40, {0, 45}, "/d/f", "/tmp/a "}},
      {"a space at the very end of the root", "40 30 0:45 /d/f\\040 /tmp/a rw - tmpfs none rw",
       mount_entry{40, {0, 45}, "/d/f ", "/tmp/a"}},
      {"tab, newline and backslash, and a space first",
       "41 30 0:45 / \\040a\\011b\\012c\\134d rw - tmpfs none rw",
       mount_entry{41, {0, 45}, "/", " a\tb\nc\\d"}},
      {"a backslash without three octal digits is kept",
       "42 30 0:45 /x\\9zz /y\\04 rw - tmpfs none rw",
       mount_entry{42, {0, 45}, "/x\\9zz", "/y\\04"}},
      {"a root of a file that is gone", "43 30 259:3 /d/f//deleted /v rw - ext4 /dev/nvme0n1p3 rw",
       mount_entry{43, {259, 3}, "/d/f//deleted", "/v"}},
      {"a line that ends before the mount point", "44 30 0:45 /", std::nullopt},
      {"a device number that is not one", "45 30 0-45 / /v rw - tmpfs none rw", std::nullopt},
      {"an ID that is not a number", "x 30 0:45 / /v rw - tmpfs none rw", std::nullopt},
      {"an empty line", "", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<mount_entry> parsed = scramble::posix::parse_mountinfo_line(r.line);
    // An ASSERT, since the comparisons below read the expected entry, which would be empty if the
    // parser alone gave one. It ends the test, so the rows after a mismatch are not run.
    ASSERT_EQ(parsed.has_value(), r.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->id, r.expected->id);
      EXPECT_EQ(parsed->device, r.expected->device);
      EXPECT_EQ(parsed->root, r.expected->root);
      EXPECT_EQ(parsed->mount_point, r.expected->mount_point);
    }
  }
}

// The expected path is the mount's root with what is left of the path once the mount point is
// taken off its front: with /export/x mounted on /srv, /srv/d/f leaves /d/f and gives
// /export/x/d/f.
TEST(MountTable, FilesPathInItsFileSystemIsTheMountsRootJoinedToThePathBelowIt) {
  struct row {
    const char* name;
    mount_entry own;
    std::string path;
    std::optional<std::string> expected;
  };
  // A plain concatenation would fail some of these: a root of / must not give //d/f, and the mount
  // point itself, /v, gives its root /d/f with no slash after it. /srvx/f begins with /srv, but an
  // x follows and not a slash, so it is not below that mount. The kernel adds " (deleted)" to the
  // path of an unlinked file, so that text names no file to look for.
  const row rows[] = {
      {"a whole file system on /", {1, {8, 1}, "/", "/"}, "/home/u/f", "/home/u/f"},
      {"a whole file system elsewhere", {1, {8, 1}, "/", "/srv"}, "/srv/d/f", "/d/f"},
      {"part of one", {1, {8, 1}, "/export/x", "/srv"}, "/srv/d/f", "/export/x/d/f"},
      {"the file itself mounted", {1, {8, 1}, "/d/f", "/v"}, "/v", "/d/f"},
      {"a mount point that is only a prefix of a name",
       {1, {8, 1}, "/", "/srv"},
       "/srvx/f",
       std::nullopt},
      {"a path not below the mount point", {1, {8, 1}, "/", "/srv"}, "/home/f", std::nullopt},
      {"a file that is gone", {1, {8, 1}, "/", "/"}, "/d/f (deleted)", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Compares the optionals themselves, so an expected nothing is not met by an empty path.
    EXPECT_EQ(scramble::posix::path_in_file_system(r.own, r.path), r.expected);
  }
}

// The mount and the path may each be missing, and place_of_file() makes one place of what there
// is. The rows fix three outcomes: the whole path from the file system's top, the path's end alone
// with path_from_top false, and no path.
TEST(MountTable, FilesPlaceIsItsWholePathOrOnlyItsEndBelowTheProcesssRoot) {
  using scramble::posix::file_place;
  const superblock sda{8, 1};
  const mount_entry on_slash{1, sda, "/", "/"};
  const mount_entry part{1, {8, 1}, "/export/x", "/srv"};
  // The empty mount point is how these rows give a mount whose point lies outside the process's
  // root.
  const mount_entry outside_the_root{1, {8, 1}, "/", ""};
  struct row {
    const char* name;
    std::optional<mount_entry> own;
    std::optional<std::string> path;
    file_place expected;
  };
  // In a chroot at /srv/root, a file seen as /home/u/f can be /srv/root/home/u/f in its file
  // system, so what is seen is kept as an end. That holds where the mount point is empty or the
  // mount is not told; /home/f with a mount on /srv is a mismatch instead, and gives no path. The
  // file system stays known without a path as long as the mount is told.
  const row rows[] = {
      {"reached through a mount within the root", on_slash, "/home/u/f", {sda, "/home/u/f"}},
      {"reached through a mount of part of a file system",
       part,
       "/srv/d/f",
       {sda, "/export/x/d/f"}},
      {"a mount whose point lies outside the root, as in a chroot",
       outside_the_root,
       "/home/u/f",
       {sda, "/home/u/f", false}},
      {"a mount that is not told at all, outside the root",
       std::nullopt,
       "/home/u/f",
       {std::nullopt, "/home/u/f", false}},
      {"a file that is gone, outside the root",
       outside_the_root,
       "/d/f (deleted)",
       {sda, std::nullopt}},
      {"a path that /proc cannot show", on_slash, std::nullopt, {sda, std::nullopt}},
      {"a path not below the mount point", part, "/home/f", {sda, std::nullopt}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const file_place place = scramble::posix::place_of_file(r.own, r.path);
    EXPECT_EQ(place.file_system, r.expected.file_system);
    EXPECT_EQ(place.path, r.expected.path);
    // Without a path, path_from_top says nothing about the file, so it is not compared.
    if (place.path) {
      EXPECT_EQ(place.path_from_top, r.expected.path_from_top);
    }
  }
}

// The less is known of the file, the more mounts have to be accepted: a whole path must equal the
// mount's root, an end must close it, and with no path a root below / is enough.
TEST(MountTable, OnlyMountsOfTheFileItselfMayShowIt) {
  const superblock files_own{0, 45};
  const superblock another{8, 1};
  const scramble::posix::file_place known{files_own, "/d/f"};
  // In a chroot at /srv/root of that file system, or one of another whose mount is not told.
  const scramble::posix::file_place end_known{files_own, "/d/f", false};
  // With no file system to compare, the path's end decides alone, so a mount of another device can
  // match.
  const scramble::posix::file_place end_known_alone{std::nullopt, "/d/f", false};
  struct row {
    const char* name;
    mount_entry mount;
    scramble::posix::file_place file;
    bool may_show_it;
  };
  // An end matches from its slash on: /srv/root/d/f ends in /d/f, while /srv/root/xd/f has an x
  // before its d/f, and /srv/root/d/f/g goes on past it. A root marked //deleted is accepted even
  // where the name before the mark is not the file's, since a file can have had several names. A
  // root of / is refused in every row, as it shows a whole file system and not one file.
  const row rows[] = {
      {"the file, of its own file system", {7, files_own, "/d/f", "/v"}, known, true},
      {"the file by a name that is gone", {7, files_own, "/d/g//deleted", "/v"}, known, true},
      {"a directory above it", {7, files_own, "/d", "/v"}, known, false},
      {"another file whose path begins with the file's",
       {7, files_own, "/d/f2", "/v"},
       known,
       false},
      {"all of its own file system", {7, files_own, "/", "/v"}, known, false},
      {"the same path on another file system", {7, another, "/d/f", "/v"}, known, false},
      {"part of its own file system, the file's path unknown",
       {7, files_own, "/d", "/v"},
       {files_own, std::nullopt},
       true},
      {"part of a file system, the file's own unknown",
       {7, another, "/x", "/v"},
       {std::nullopt, std::nullopt},
       true},
      {"all of a file system, the file's own unknown",
       {7, another, "/", "/v"},
       {std::nullopt, std::nullopt},
       false},
      {"the file, its path's end known", {7, files_own, "/srv/root/d/f", "/v"}, end_known, true},
      {"the file, mounted within the chroot", {7, files_own, "/d/f", "/v"}, end_known, true},
      {"a file whose name ends as the file's does",
       {7, files_own, "/srv/root/xd/f", "/v"},
       end_known,
       false},
      {"a file with the file's path within another directory",
       {7, files_own, "/srv/root/d/f/g", "/v"},
       end_known,
       false},
      {"a directory above it, its path's end known",
       {7, files_own, "/srv/root/d", "/v"},
       end_known,
       false},
      {"the file's path's end on another file system",
       {7, another, "/srv/root/d/f", "/v"},
       end_known,
       false},
      {"all of its file system, its path's end known", {7, files_own, "/", "/v"}, end_known, false},
      {"the file by a name that is gone, its path's end known",
       {7, files_own, "/srv/root/d/g//deleted", "/v"},
       end_known,
       true},
      {"the file, its own file system unknown",
       {7, another, "/srv/root/d/f", "/v"},
       end_known_alone,
       true},
      {"another file, its own file system unknown",
       {7, another, "/srv/root/d/g", "/v"},
       end_known_alone,
       false},
      {"the chroot's own root, its own file system unknown",
       {7, another, "/srv/root", "/"},
       end_known_alone,
       false},
      {"a whole file system, its own unknown", {7, another, "/", "/"}, end_known_alone, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(scramble::posix::may_show_the_file(r.mount, r.file), r.may_show_it);
  }
}

}  // namespace
