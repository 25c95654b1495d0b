// Where writing to a path leads, decided the way the kernel's own open decides it.

#include "posix/destination.hpp"

#include <dirent.h>
#include <linux/fs.h>     // FS_CASEFOLD_FL
#include <linux/magic.h>  // PROC_SUPER_MAGIC
#include <sys/stat.h>
#include <sys/vfs.h>

#include <charconv>
#include <climits>
#include <string_view>

#include "posix/file_facts.hpp"
#include "posix/mount_table.hpp"

namespace scramble::posix {
namespace {

// The same limit as the kernel's, so that a loop of links fails instead of spinning.
constexpr int max_link_hops = 40;

// Everything up to and with the last slash, or nothing for a name in the current directory.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// What a link in /proc is to this process: the entry of one of its own descriptors (/dev/stdout
// and /dev/fd/3 lead there, and so do /proc/self/fd//3, /proc/self/task/ID/fd/3 and the same
// entries under another mount of /proc), or another of the kernel's links, which lead to a
// file, not to the path they show. Where that cannot be told, nothing is written.
enum class proc_link { not_in_proc, own_descriptor, other, unknown };

// Whether `directory`, a table of descriptors in /proc, is this process's own (or one of its
// threads'), rather than another process's whose descriptor N holds the same file. A pipe made
// now is in no other process's table, whatever the process IDs that this /proc shows, so its
// descriptor's entry there tells.
std::optional<bool> is_own_table(int directory) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const unique_fd reading(ends[0]);
  const unique_fd writing(ends[1]);
  struct stat marker;
  struct stat entry;
  if (::fstat(reading.get(), &marker) != 0) {
    return std::nullopt;
  }
  if (::fstatat(directory, std::to_string(reading.get()).c_str(), &entry, 0) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return std::nullopt;
  }
  return is_same_file(entry, marker);
}

// `link` is named relative to `base`.
proc_link classify(int base, const std::string& link, int& number) {
  const std::string directory = directory_part(link);
  const unique_fd holder(
      open_at(base, directory.empty() ? "." : directory.c_str(), O_PATH | O_DIRECTORY));
  struct statfs volume;
  if (!holder || ::fstatfs(holder.get(), &volume) != 0) {
    return proc_link::unknown;
  }
  if (volume.f_type != PROC_SUPER_MAGIC) {
    return proc_link::not_in_proc;
  }
  // The entry of a descriptor is named after its number and leads to the very file it holds.
  const std::string_view name = std::string_view(link).substr(directory.size());
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size() || number < 0) {
    return proc_link::other;
  }
  struct stat held;
  if (::fstat(number, &held) != 0) {
    return errno == EBADF ? proc_link::other : proc_link::unknown;
  }
  struct stat target;
  if (::fstatat(base, link.c_str(), &target, 0) != 0) {
    return proc_link::unknown;
  }
  if (!is_same_file(target, held)) {
    return proc_link::other;
  }
  const std::optional<bool> own = is_own_table(holder.get());
  if (!own) {
    return proc_link::unknown;
  }
  return *own ? proc_link::own_descriptor : proc_link::other;
}

// The directory that holds `path`, named relative to `base`, opened once, so that the names in
// it stay short and it cannot be swapped between steps. One that may be written and searched
// but not read can still hold a new file; it only cannot be synced.
std::optional<destination> in_directory(int base, const std::string& path, bool through_proc) {
  const std::string directory = directory_part(path);
  const char* const name = directory.empty() ? "." : directory.c_str();
  unique_fd opened(open_at(base, name, O_RDONLY | O_DIRECTORY));
  if (!opened && errno == EACCES) {
    opened = unique_fd(open_at(base, name, O_PATH | O_DIRECTORY));
  }
  if (!opened) {
    return std::nullopt;
  }
  return destination{std::nullopt, std::move(opened), path.substr(directory.size()), through_proc};
}

// Takes `path`, a link named relative to `base`, one step on: to the link's target, named
// relative to the directory that holds the link where the target is relative.
bool step_through_link(unique_fd& base, std::string& path) {
  const int from = base ? base.get() : AT_FDCWD;
  // Sized for any path, not from st_size, which some links do not fill in.
  std::string link(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(from, path.c_str(), link.data(), link.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
    return false;
  }
  link.resize(static_cast<std::size_t>(length));
  const std::string directory = directory_part(path);
  if (link.front() == '/') {
    base = unique_fd();
  } else if (!directory.empty()) {
    base = unique_fd(open_at(from, directory.c_str(), O_PATH | O_DIRECTORY));
    if (!base) {
      return false;
    }
  }
  path = std::move(link);
  return true;
}

}  // namespace

std::optional<destination> follow_links(const char* output_path) {
  // Each link is followed from the directory that holds it, as the kernel follows it, so that
  // no path grows longer than the links themselves.
  unique_fd base;
  std::string path = output_path;
  for (int hop = 0; hop <= max_link_hops; ++hop) {
    const int from = base ? base.get() : AT_FDCWD;
    struct stat info;
    if (!lstat_at(from, path.c_str(), info)) {
      return errno == ENOENT ? in_directory(from, path, false) : std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) {
      return in_directory(from, path, false);
    }
    int number = -1;
    switch (classify(from, path, number)) {
      case proc_link::own_descriptor:
        return destination{number, unique_fd(), {}, false};
      case proc_link::other:
        // Opened by the kernel alone: a file reached through such a link is never replaced.
        return in_directory(from, path, true);
      case proc_link::unknown:
        return std::nullopt;
      case proc_link::not_in_proc:
        break;
    }
    if (!step_through_link(base, path)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string name_as_stored(int directory, const std::string& name, const struct stat& file) {
  const std::optional<int> flags = inode_flags_of(directory);
  if (!flags || (*flags & FS_CASEFOLD_FL) == 0) {
    return name;
  }
  // The entries of a copy, so that reading them leaves the directory's own descriptor as it is.
  const int copy = open_at(directory, ".", O_RDONLY | O_DIRECTORY);
  DIR* const entries = copy < 0 ? nullptr : ::fdopendir(copy);
  if (entries == nullptr) {
    if (copy >= 0) {
      (void)::close(copy);  // only read
    }
    return name;
  }
  std::string held = name;
  while (const struct dirent* entry = ::readdir(entries)) {
    if (entry->d_ino == file.st_ino) {
      held = entry->d_name;
      break;
    }
  }
  (void)::closedir(entries);  // only read
  return held;
}

bool may_be_mounted_elsewhere(int fd, const struct stat& file) {
  // listmount and statmount tell a mount's file system without writing out its paths, which
  // /proc/self/mountinfo writes for every mount; it is read only where they are missing.
  if (const std::optional<bool> seen = may_be_mounted_elsewhere_by_statmount(fd, file)) {
    return *seen;
  }
  return may_be_mounted_elsewhere_by_mountinfo(fd, file);
}

bool leads_to_free_name(const char* path) {
  const unique_fd probe(open_at(AT_FDCWD, path, O_PATH));
  return !probe && errno == ENOENT;
}

}  // namespace scramble::posix
