// What a file's descriptor tells of its file system and its inode, each asked here alone.

#include "posix/file_facts.hpp"

#include <linux/fiemap.h>
#include <linux/fs.h>  // FS_IOC_GETFLAGS, FS_IOC_FIEMAP
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "posix/system_calls.hpp"

namespace scramble::posix {
namespace {

std::optional<bool> map_shows_shared_blocks(int fd) {
  constexpr std::uint32_t batch = 64;
  std::vector<std::uint64_t> buffer(
      (sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)) / sizeof(std::uint64_t) + 1);
  auto* const map = reinterpret_cast<struct fiemap*>(buffer.data());
  std::uint64_t at = 0;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    map->fm_start = at;
    map->fm_length = FIEMAP_MAX_OFFSET - at;
    map->fm_extent_count = batch;
    if (io_control(fd, FS_IOC_FIEMAP, map) != 0) {
      return std::nullopt;
    }
    for (std::uint32_t index = 0; index < map->fm_mapped_extents; ++index) {
      const struct fiemap_extent& extent = map->fm_extents[index];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
        return true;
      }
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
        return false;
      }
      at = extent.fe_logical + extent.fe_length;
    }
    if (map->fm_mapped_extents < batch) {
      return false;
    }
  }
}

}  // namespace

std::optional<int> inode_flags_of(int fd) {
  int flags = 0;
  if (io_control(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    return std::nullopt;
  }
  return flags;
}

file_facts::file_facts(int fd) : fd_(fd) {
  struct statfs volume;
  if (::fstatfs(fd, &volume) == 0) {
    file_system_ = static_cast<std::uint32_t>(volume.f_type);
  }
  read_inode_flags_again();
}

void file_facts::read_inode_flags_again() {
  inode_flags_ = inode_flags_of(fd_);
  inode_flags_error_ = inode_flags_ ? 0 : errno;
}

bool file_facts::is_on_fuse() const {
  return !file_system_ || *file_system_ == FUSE_SUPER_MAGIC;
}

file_system_kind file_facts::kind() const {
  if (!file_system_) {
    return file_system_kind::seen_through_another;
  }
  switch (*file_system_) {
    case BTRFS_SUPER_MAGIC:
      return file_system_kind::btrfs;
    case XFS_SUPER_MAGIC:
      return file_system_kind::xfs;
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return file_system_kind::seen_through_another;
    default:
      return file_system_kind::other;
  }
}

bool file_facts::keeps_reserve_for_root() const {
  return file_system_ == EXT4_SUPER_MAGIC;
}

std::optional<bool> file_facts::shares_blocks() {
  if (!shares_blocks_) {
    shares_blocks_ = map_shows_shared_blocks(fd_);
  }
  return *shares_blocks_;
}

}  // namespace scramble::posix
