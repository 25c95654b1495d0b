// The mount table, read from listmount and statmount or from /proc/self/mountinfo, and the
// mounts in it that may show a file on another path.

#include "posix/mount_table.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <vector>

#include "posix/io.hpp"
#include "posix/system_calls.hpp"

namespace scramble::posix {

std::string unescaped_path(std::string_view field) {
  std::string path;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      int value = 0;
      const auto [end, error] =
          std::from_chars(field.data() + at + 1, field.data() + at + 4, value, 8);
      if (error == std::errc() && end == field.data() + at + 4) {
        path += static_cast<char>(value);
        at += 3;
        continue;
      }
    }
    path += field[at];
  }
  return path;
}

namespace {

// The next field of a line, up to a space, taken off its front.
std::string_view next_field(std::string_view& line) {
  const std::size_t space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return field;
}

template <typename Number>
bool parse_number(std::string_view text, Number& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<mount_entry> parse_mountinfo_line(std::string_view line) {
  const std::string_view id = next_field(line);
  (void)next_field(line);  // the parent's ID
  const std::string_view device = next_field(line);
  const std::string_view root = next_field(line);
  const std::string_view mount_point = next_field(line);
  const std::size_t colon = device.find(':');
  mount_entry mount;
  if (mount_point.empty() || root.empty() || colon == std::string_view::npos ||
      !parse_number(id, mount.id) || !parse_number(device.substr(0, colon), mount.device.major) ||
      !parse_number(device.substr(colon + 1), mount.device.minor)) {
    return std::nullopt;
  }
  mount.root = unescaped_path(root);
  mount.mount_point = unescaped_path(mount_point);
  return mount;
}

namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether /proc shows `path` for a file that is gone, or for a name that ends so: either way,
// not to be trusted.
bool shown_as_gone(std::string_view path) {
  return ends_with(path, " (deleted)");
}

}  // namespace

std::optional<std::string> path_in_file_system(const mount_entry& own, std::string_view path) {
  if (shown_as_gone(path)) {
    return std::nullopt;
  }
  std::string_view below = path;
  if (own.mount_point != "/") {
    if (path.substr(0, own.mount_point.size()) != own.mount_point ||
        (path.size() > own.mount_point.size() && path[own.mount_point.size()] != '/')) {
      return std::nullopt;
    }
    below = path.substr(own.mount_point.size());
  }
  std::string in_file_system = own.root == "/" ? std::string() : own.root;
  in_file_system += below;
  return in_file_system.empty() ? std::string("/") : in_file_system;
}

file_place place_of_file(const std::optional<mount_entry>& own,
                         const std::optional<std::string>& path) {
  file_place place;
  if (own) {
    place.file_system = own->device;
  }
  if (!path) {
    return place;
  }
  if (own && !own->mount_point.empty()) {
    place.path = path_in_file_system(*own, *path);
  } else if (!shown_as_gone(*path)) {
    // The process's root lies within that mount, so the path from it to the file is the end
    // of the file's path in its file system.
    place.path = *path;
    place.path_from_top = false;
  }
  return place;
}

bool may_show_the_file(const mount_entry& mount, const file_place& file) {
  // A mount of a whole file system shows the file where the file's own mount does, under the
  // same directories, which see a new file that takes its name.
  if (mount.root == "/" || (file.file_system && mount.device != *file.file_system)) {
    return false;
  }
  // A mount of part of it has the file for its root only where that root is the file's one
  // name, or one that was taken away from it while the mount held it. A known end of that
  // name starts with a slash, so that it ends the root only at a whole component.
  const std::string_view root = mount.root;
  return !file.path || ends_with(root, "//deleted") ||
         (file.path_from_top ? root == *file.path : ends_with(root, *file.path));
}

namespace {

// The path of the file that `fd` holds, as /proc shows it; empty without /proc.
std::optional<std::string> path_of(int fd) {
  std::string path(PATH_MAX, '\0');
  const ssize_t length =
      ::readlinkat(AT_FDCWD, descriptor_path(fd).c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
    return std::nullopt;
  }
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// Whether the mount point `path` is the file, or cannot be looked at and so may be.
bool mount_point_may_be(const std::string& path, const struct stat& file) {
  struct stat mounted;
  return ::fstatat(AT_FDCWD, path.c_str(), &mounted, AT_NO_AUTOMOUNT) != 0 ||
         is_same_file(mounted, file);
}

// ---------------------------------------------------------------------------------------------
// listmount and statmount

// The leading fields of the kernel's struct statmount, as far as they are read here. Its fixed
// part is 512 bytes long, and the strings follow it.
struct mount_status {
  std::uint32_t size;
  std::uint32_t options;
  std::uint64_t mask;
  std::uint32_t superblock_major;
  std::uint32_t superblock_minor;
  std::uint64_t superblock_magic;
  std::uint32_t superblock_flags;
  std::uint32_t file_system_type;
  std::uint64_t mount_id;
  std::uint64_t parent_id;
  std::uint32_t old_mount_id;
  std::uint32_t old_parent_id;
  std::uint64_t attributes;
  std::uint64_t propagation;
  std::uint64_t peer_group;
  std::uint64_t master;
  std::uint64_t propagate_from;
  std::uint32_t root;  // offsets into the strings
  std::uint32_t mount_point;
};
static_assert(offsetof(mount_status, root) == 104);
constexpr std::size_t strings_offset = 512;

// What statmount is asked for: STATMOUNT_SB_BASIC, STATMOUNT_MNT_ROOT, STATMOUNT_MNT_POINT.
constexpr std::uint64_t superblock_part = 0x1;
constexpr std::uint64_t root_part = 0x8;
constexpr std::uint64_t mount_point_part = 0x10;

// Room for the fixed part and two paths.
using status_buffer = std::array<unsigned char, strings_offset + std::size_t{2} * PATH_MAX + 64>;

// The string at `offset` among the strings of a status that statmount filled in.
std::optional<std::string> status_string(const status_buffer& buffer, std::uint32_t size,
                                         std::uint32_t offset) {
  const std::size_t start = strings_offset + offset;
  if (size > buffer.size() || start >= size) {
    return std::nullopt;
  }
  const char* const text = reinterpret_cast<const char*>(buffer.data() + start);
  const std::size_t length = std::string_view(text, size - start).find('\0');
  if (length == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text, length);
}

// What statmount tells of mount `id`: its file system, and the paths in `parts`, each of which
// the kernel writes out at some cost. It fails with ENOENT for a mount that is gone meanwhile,
// and with no cause where the kernel does not tell all that was asked.
struct stat_mount_result {
  outcome told;
  mount_entry mount;
};
constexpr outcome not_told{step::look_at_mounts, 0};

stat_mount_result stat_of_mount(std::uint64_t id, std::uint64_t parts, status_buffer& buffer) {
  mount_id_request request;
  request.mount_id = id;
  request.parameter = superblock_part | parts;
  if (stat_mount(request, buffer) != 0) {
    return {failure_of(step::look_at_mounts), {}};
  }
  mount_status status;
  std::memcpy(&status, buffer.data(), sizeof status);
  if ((status.mask & request.parameter) != request.parameter) {
    return {not_told, {}};
  }
  stat_mount_result result;
  result.mount.id = id;
  result.mount.device = {status.superblock_major, status.superblock_minor};
  for (const auto& [part, offset, text] :
       {std::tuple{root_part, status.root, &result.mount.root},
        std::tuple{mount_point_part, status.mount_point, &result.mount.mount_point}}) {
    if ((parts & part) != 0) {
      std::optional<std::string> found = status_string(buffer, status.size, offset);
      if (!found) {
        return {not_told, {}};
      }
      *text = std::move(*found);
    }
  }
  return result;
}

// What a failed call says of the calls: missing from this kernel, or unable to tell.
std::optional<bool> failed_call(const outcome& failure) {
  return failure.cause() == ENOSYS ? std::nullopt : std::optional<bool>(true);
}

}  // namespace

namespace {

enum class sight { not_the_file, gone, may_be_the_file };

// What the mount `id` shows: its file system and root tell in one call whether it can be
// rooted at the file; only where they cannot rule that out is its mount point asked for, to
// look at.
sight look_at(std::uint64_t id, const file_place& place, const struct stat& file,
              status_buffer& buffer) {
  stat_mount_result mount = stat_of_mount(id, root_part, buffer);
  if (mount.told && !may_show_the_file(mount.mount, place)) {
    return sight::not_the_file;
  }
  if (mount.told) {
    mount = stat_of_mount(id, mount_point_part, buffer);
  }
  if (mount.told.cause() == ENOENT) {
    return sight::gone;  // unmounted meanwhile
  }
  return !mount.told || mount_point_may_be(mount.mount.mount_point, file) ? sight::may_be_the_file
                                                                          : sight::not_the_file;
}

}  // namespace

std::optional<bool> may_be_mounted_elsewhere_by_statmount(int fd, const struct stat& file) {
  const std::optional<std::uint64_t> own_id = mount_id_of(fd, unique_mount_id);
  if (!own_id) {
    return std::nullopt;
  }
  status_buffer buffer;
  // Its own mount tells the file's file system, and with its paths the file's path in it.
  // Where that mount lies outside the process's root, as in a chroot, the kernel does not tell
  // its mount point, and tells a user without CAP_SYS_ADMIN nothing of it (EPERM); the path
  // from the process's root is then the end of the file's path.
  std::optional<mount_entry> own;
  stat_mount_result told = stat_of_mount(*own_id, root_part | mount_point_part, buffer);
  if (!told.told && told.told.cause() == 0) {
    told = stat_of_mount(*own_id, 0, buffer);
  }
  if (told.told) {
    own = std::move(told.mount);
  } else if (told.told.cause() != EPERM) {
    return failed_call(told.told);
  }
  const file_place place = place_of_file(own, path_of(fd));
  // The IDs a piece at a time, each piece after the last ID of the one before, so that the
  // kernel fills a small buffer however many mounts there are.
  std::array<std::uint64_t, 256> ids;
  mount_id_request listing;
  listing.mount_id = root_of_namespace;
  for (;;) {
    const long listed = list_mounts(listing, ids);
    if (listed < 0) {
      return failed_call(failure_of(step::look_at_mounts));
    }
    const auto count = static_cast<std::size_t>(listed);
    for (std::size_t index = 0; index < count; ++index) {
      if (look_at(ids[index], place, file, buffer) == sight::may_be_the_file) {
        return true;
      }
    }
    if (count < ids.size()) {
      return false;
    }
    listing.parameter = ids.back();
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// /proc/self/mountinfo

// The whole of /proc/self/mountinfo, or nothing where it cannot be read.
std::optional<std::string> mountinfo() {
  const unique_fd table(open_at(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY));
  if (!table) {
    return std::nullopt;
  }
  std::string mounts;
  std::array<char, 1 << 16> piece;
  for (;;) {
    const ssize_t count =
        retry_interrupted([&] { return ::read(table.get(), piece.data(), piece.size()); });
    if (count < 0) {
      return std::nullopt;
    }
    if (count == 0) {
      return mounts;
    }
    mounts.append(piece.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace

bool may_be_mounted_elsewhere_by_mountinfo(int fd, const struct stat& file) {
  const std::optional<std::string> table = mountinfo();
  if (!table) {
    return true;
  }
  std::vector<mount_entry> mounts;
  for (std::string_view rest = *table; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (std::optional<mount_entry> mount = parse_mountinfo_line(rest.substr(0, end))) {
      mounts.push_back(std::move(*mount));
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // The file's own file system and path, from the mount that it was reached through. The
  // table leaves out a mount that lies outside the process's root, as in a chroot: the path
  // from that root is then the end of the file's path. Where the mount cannot be told, every
  // mount of part of a file system is looked at.
  file_place place;
  if (const std::optional<std::uint64_t> own_id = mount_id_of(fd, mountinfo_mount_id)) {
    std::optional<mount_entry> own;
    for (const mount_entry& mount : mounts) {
      if (mount.id == *own_id) {
        own = mount;
      }
    }
    place = place_of_file(own, path_of(fd));
  }
  for (const mount_entry& mount : mounts) {
    if (may_show_the_file(mount, place) && mount_point_may_be(mount.mount_point, file)) {
      return true;
    }
  }
  return false;
}

}  // namespace scramble::posix
