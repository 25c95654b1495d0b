// What a write over a file where it stands may change, read before it begins, and whether it
// may begin.

#include "posix/before_write.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>

#include "posix/attributes.hpp"
#include "posix/block.hpp"
#include "posix/io.hpp"
#include "posix/room.hpp"
#include "posix/system_calls.hpp"

namespace scramble::posix {
namespace {

// The file's inode flags, or none where the file system keeps none.
int inode_flags(int fd) {
  int flags = 0;
  return io_control(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}

bool fits_file_size_limit(off_t end) {
  struct rlimit file_size;
  return ::getrlimit(RLIMIT_FSIZE, &file_size) == 0 &&
         (file_size.rlim_cur == RLIM_INFINITY ||
          file_size.rlim_cur >= static_cast<std::uint64_t>(end));
}

// Whether the file ends at `end`, as it did: bytes that another writer added meanwhile would be
// cut off by an undo. A descriptor open only for writing cannot tell, as for any writer.
bool ends_at(int reader, off_t end) {
  unsigned char past_end;
  const ssize_t count = retry_interrupted([&] { return ::pread(reader, &past_end, 1, end); });
  return count == 0 || (count < 0 && errno == EBADF);
}

// A failure may pass, as a signal's can: the offset is set again before the run gives up on it.
bool seeks_to(int fd, off_t offset) {
  constexpr int attempts = 3;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (::lseek(fd, offset, SEEK_SET) == offset) {
      return true;
    }
  }
  return false;
}

// Only ext2, ext3 and ext4 keep blocks in reserve for root; other file systems count as free
// blocks what no caller can have (Btrfs, its room for metadata).
free_room room_of(const struct statfs& volume) {
  const auto available = static_cast<std::uint64_t>(volume.f_bavail);
  return free_room{
      static_cast<std::uint64_t>(volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize),
      available,
      volume.f_type == EXT4_SUPER_MAGIC ? static_cast<std::uint64_t>(volume.f_bfree) : available};
}

overwrite_facts overwrite_facts_of(int fd, const struct statfs& volume, int flags) {
  overwrite_facts facts;
  // The magic numbers are 32 bits wide; on a 32-bit system f_type is a signed int, in which
  // Btrfs's is negative.
  switch (static_cast<std::uint32_t>(volume.f_type)) {
    case BTRFS_SUPER_MAGIC:
      facts.kind = file_system_kind::btrfs;
      break;
    case XFS_SUPER_MAGIC:
      facts.kind = file_system_kind::xfs;
      break;
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      facts.kind = file_system_kind::seen_through_another;
      break;
    default:
      facts.kind = file_system_kind::other;
  }
  facts.marked_no_copy = (flags & FS_NOCOW_FL) != 0;
  if (room_depends_on_sharing(facts.kind)) {
    facts.shares_blocks = shares_blocks(fd);
  }
  return facts;
}

// A FUSE file system that does not answer SEEK_DATA shows every byte as data, so that a hole
// put back would be written as zeros: a file whose blocks say that it has holes is not
// overwritten there.
bool holes_may_be_hidden(const struct statfs& volume, const struct stat& info) {
  const bool is_sparse = info.st_blocks * 512 < info.st_size;
  return is_sparse && volume.f_type == FUSE_SUPER_MAGIC;
}

// Where the old bytes from `start` up to `end` are data rather than holes, as SEEK_DATA and
// SEEK_HOLE tell.
bool map_data(int reader, off_t start, off_t end, std::vector<extent>& data) {
  off_t at = start;
  while (at < end) {
    const off_t found = ::lseek(reader, at, SEEK_DATA);
    if (found < 0 && errno == ENXIO) {
      return true;  // nothing but a hole from here on
    }
    if (found < 0) {
      return false;
    }
    if (found >= end) {
      return true;
    }
    const off_t hole = ::lseek(reader, found, SEEK_HOLE);
    if (hole < 0) {
      return false;
    }
    data.push_back({found, std::min(hole, end)});
    at = hole;
  }
  return true;
}

std::optional<before_write> prepare(int fd, int reader, const struct stat& info, off_t start,
                                    off_t kept_end, off_t end, off_t offset,
                                    bool old_is_transform) {
  before_write result;
  const auto kept =
      old_is_transform ? 0 : static_cast<std::size_t>(std::max<off_t>(kept_end - start, 0));
  if (kept > INT32_MAX) {
    return std::nullopt;
  }
  before_write_facts found;
  result.block = allocate_block(static_cast<std::int32_t>(kept));
  found.old_bytes_read = result.block &&
                         read_fully_at(reader, {result.block.get(), kept}, start) == kept &&
                         (kept_end != info.st_size || ends_at(reader, kept_end));
  result.old.start = static_cast<std::uint64_t>(start);
  result.old.length = static_cast<std::uint64_t>(info.st_size);
  result.old.bytes = {result.block.get(), kept};
  result.old.bytes_are_transform_of_content = old_is_transform;
  result.offset = offset;
  result.mode = info.st_mode & 07777;
  result.times[0] = info.st_atim;
  result.times[1] = info.st_mtim;
  // SEEK_DATA and SEEK_HOLE move the offset, on which a descriptor's next write depends.
  std::vector<extent> data;
  const bool mapped = found.old_bytes_read && map_data(reader, start, kept_end, data);
  // A file system that cannot be told may hide holes, and tells no room.
  struct statfs volume;
  const bool volume_told = ::fstatfs(fd, &volume) == 0;
  found.holes_known =
      seeks_to(reader, offset) && mapped && volume_told && !holes_may_be_hidden(volume, info);
  for (const extent& piece : data) {
    result.old.data.push_back(
        {static_cast<std::uint64_t>(piece.start), static_cast<std::uint64_t>(piece.end)});
  }
  found.within_file_size_limit = fits_file_size_limit(std::max(end, info.st_size));
  const int flags = inode_flags(fd);
  found.append_only = (flags & FS_APPEND_FL) != 0;
  if (found.holes_known) {
    const overwrite_facts facts = overwrite_facts_of(fd, volume, flags);
    if (room_depends_on_sharing(facts.kind)) {
      result.cutting_frees_room = posix::cutting_frees_room(facts);
    }
    const std::uint64_t needed =
        bytes_to_allocate(data, start, end, info.st_size) +
        room_for_copies(facts, bytes_overwritten(data, start, end, info.st_size));
    // The reserve is root's, by default, besides any caller's with CAP_SYS_RESOURCE.
    const bool may_use_reserve = ::geteuid() == 0 || has_capability_in_effect(CAP_SYS_RESOURCE);
    found.has_room = has_room_for(needed, data.size(), room_of(volume), may_use_reserve);
  }
  if (!may_begin(found)) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<before_write> read_before_rewrite(int fd, int reader, const struct stat& info,
                                                std::size_t length, bool old_is_transform) {
  return prepare(fd, reader, info, 0, info.st_size, static_cast<off_t>(length), 0,
                 old_is_transform);
}

std::optional<before_write> read_before_write_at(int fd, const struct stat& info, off_t start,
                                                 std::size_t length, off_t offset) {
  const off_t end = start + static_cast<off_t>(length);
  return prepare(fd, fd, info, start, std::min(end, info.st_size), end, offset, false);
}

std::optional<bool> shares_blocks(int fd) {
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

}  // namespace scramble::posix
