#pragma once

// The mount table: each mount's file system, root and mount point, read from listmount and
// statmount where the kernel has them and from /proc/self/mountinfo where it does not, and the
// choice of the mounts that may show a given file on another path.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scramble::posix {

// A mounted file system's own device number, the same for every mount of it. It is not always
// the st_dev of its files: btrfs gives each subvolume's files another one.
struct superblock {
  unsigned major = 0;
  unsigned minor = 0;
  friend bool operator==(const superblock&, const superblock&) = default;
};

struct mount_entry {
  std::uint64_t id = 0;  // as /proc/self/mountinfo numbers it
  superblock device;
  std::string root;         // the part of the file system that is mounted, "/" for all of it
  std::string mount_point;  // where, as the process's root sees it
};

// A path as /proc/self/mountinfo writes it, with space, tab, newline and backslash as \ooo.
std::string unescaped_path(std::string_view field);

// One line of /proc/self/mountinfo: ID, parent, major:minor, root, mount point, and more that
// is not needed here. Empty for a line that does not have these.
std::optional<mount_entry> parse_mountinfo_line(std::string_view line);

// What is known of a file's place: its own file system, and its path in it. That path starts
// at the file system's top where the mount that the file is reached through has its mount point
// within the process's root; where that mount lies outside the root, as in a chroot, only the
// path's end is known, the part below the process's root. Either is empty where it cannot be
// told.
struct file_place {
  std::optional<superblock> file_system;
  std::optional<std::string> path;
  bool path_from_top = true;
};

// The path from its file system's top of the file at `path` (as the process's root sees it,
// such as /proc/self/fd/N shows it), reached through the mount `own`. Empty where the path is
// not below that mount point, or the file is gone.
std::optional<std::string> path_in_file_system(const mount_entry& own, std::string_view path);

// The place of the file at `path`, reached through the mount `own`, whose mount point is empty
// where it lies outside the process's root; `own` itself is empty where only that is known.
file_place place_of_file(const std::optional<mount_entry>& own,
                         const std::optional<std::string>& path);

// Whether `mount` may show the file on its mount point: only a mount of part of the file's
// own file system can have the file itself for its root, and then its root is the file's path,
// or ends with the end of it that is known, component by component, or is a name of it that
// is gone. Such a mount point is then looked at.
bool may_show_the_file(const mount_entry& mount, const file_place& file);

// Whether the file that `fd` holds, `file`, may also be mounted on another path, as listmount
// and statmount tell; also where they cannot tell. Empty where this kernel lacks them (ENOSYS)
// or the mount ID that they take, so that only /proc/self/mountinfo can tell.
std::optional<bool> may_be_mounted_elsewhere_by_statmount(int fd, const struct stat& file);

// The same, as /proc/self/mountinfo tells; also where it cannot be read.
bool may_be_mounted_elsewhere_by_mountinfo(int fd, const struct stat& file);

}  // namespace scramble::posix
