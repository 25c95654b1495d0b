// The undo of a write over a file where it stands, and the judgement whether it can be had.

#include "posix/undo.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/magic.h>  // BTRFS_SUPER_MAGIC, XFS_SUPER_MAGIC
#include <sys/resource.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>

#include "posix/attributes.hpp"
#include "posix/block.hpp"
#include "posix/io.hpp"
#include "posix/system_calls.hpp"

namespace scramble::posix {
namespace {

// A failure that stopped the write may stop the undo too, once, as a signal or a passing lack
// of room can; the undo is taken again before the run gives up on it.
constexpr int undo_attempts = 3;

// Whether any of the file's extents is shared with another file, as a copy made by reflink
// shares them; where that cannot be told, as if one were.
bool shares_extents(int fd) {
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
      return true;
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

// Whether overwriting a byte of the file takes new room before its old place comes free:
// always on btrfs, unless the file is marked not to be copied on write (chattr +C), and on XFS
// for extents shared with another file.
bool copies_on_write(int fd, const struct statfs& volume) {
  if (volume.f_type == BTRFS_SUPER_MAGIC) {
    int flags = 0;
    return io_control(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0;
  }
  return volume.f_type == XFS_SUPER_MAGIC && shares_extents(fd);
}

bool is_append_only(int fd) {
  int flags = 0;
  return io_control(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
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

bool seeks_to(int fd, off_t offset) {
  for (int attempt = 0; attempt < undo_attempts; ++attempt) {
    if (::lseek(fd, offset, SEEK_SET) == offset) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<undo> undo::prepare(int fd, int reader, const struct stat& info, off_t start,
                                  std::size_t length, bool cuts, off_t offset) {
  undo result;
  result.start_ = start;
  result.offset_ = offset;
  result.size_ = info.st_size;
  result.mode_ = info.st_mode & 07777;
  const off_t end = start + static_cast<off_t>(length);
  const off_t kept_end = cuts ? info.st_size : std::min(end, info.st_size);
  result.length_ = static_cast<std::size_t>(std::max<off_t>(kept_end - start, 0));
  if (result.length_ > INT32_MAX) {
    return std::nullopt;
  }
  result.old_ = allocate_block(static_cast<std::int32_t>(result.length_));
  if (!result.old_ ||
      read_fully_at(reader, {result.old_.get(), result.length_}, start) != result.length_ ||
      (kept_end == info.st_size && !ends_at(reader, kept_end))) {
    return std::nullopt;
  }
  // SEEK_DATA and SEEK_HOLE move the offset, on which a descriptor's next write depends.
  const bool mapped = result.map_data(reader, kept_end);
  if (!seeks_to(reader, offset) || !mapped) {
    return std::nullopt;
  }
  if (!fits_file_size_limit(std::max(end, info.st_size)) || is_append_only(fd) ||
      !result.has_room(fd, end)) {
    return std::nullopt;
  }
  return result;
}

// Where the old bytes up to `end` are data rather than holes, as SEEK_DATA and SEEK_HOLE tell.
bool undo::map_data(int reader, off_t end) {
  off_t at = start_;
  while (at < end) {
    const off_t data = ::lseek(reader, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      return true;  // nothing but a hole from here on
    }
    if (data < 0) {
      return false;
    }
    if (data >= end) {
      return true;
    }
    const off_t hole = ::lseek(reader, data, SEEK_HOLE);
    if (hole < 0) {
      return false;
    }
    data_.push_back({data, std::min(hole, end)});
    at = hole;
  }
  return true;
}

// Room for the new bytes where the file has holes or grows, and, where overwriting copies, for
// every overwritten byte twice: once for the new bytes, once for the old ones put back. A
// block of slack for each piece, as each may take one more than its bytes fill.
bool undo::has_room(int fd, off_t end) const {
  const off_t in_file = std::min(end, size_);
  off_t data = 0;
  for (const extent& piece : data_) {
    data += std::max<off_t>(std::min(piece.end, in_file) - piece.start, 0);
  }
  const off_t holes = std::max<off_t>(in_file - start_, 0) - data;
  const off_t growth = std::max<off_t>(end - size_, 0);
  struct statfs volume;
  if (::fstatfs(fd, &volume) != 0) {
    return false;
  }
  const std::uint64_t copied =
      copies_on_write(fd, volume) ? 2 * static_cast<std::uint64_t>(data) : 0;
  const std::uint64_t needed = static_cast<std::uint64_t>(holes + growth) + copied;
  if (needed == 0) {
    return true;
  }
  // Free blocks are counted in fragments, which some file systems make smaller than blocks.
  const auto unit =
      static_cast<std::uint64_t>(volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize);
  const std::uint64_t blocks_needed = (needed + unit - 1) / unit + data_.size() + 2;
  return static_cast<std::uint64_t>(volume.f_bavail) >= blocks_needed;
}

bool undo::put_back(int fd) const {
  for (int attempt = 0; attempt < undo_attempts; ++attempt) {
    // On a file system that copies on write, overwritten bytes come free only once what
    // replaced them is synced, and putting the old bytes back needs that room again.
    (void)sync_file(fd);  // only frees room; the sync that counts is the last one
    if (put_back_once(fd)) {
      return true;
    }
  }
  return false;
}

// The length first, which brings back a cut end as a hole; then the old bytes where they were
// data, and holes made again where the write filled them.
bool undo::put_back_once(int fd) const {
  if (::ftruncate(fd, size_) != 0) {
    return false;
  }
  off_t at = start_;
  const off_t end = start_ + static_cast<off_t>(length_);
  const auto old_bytes = [&](off_t from, off_t to) {
    return std::span<const unsigned char>(old_.get() + (from - start_),
                                          static_cast<std::size_t>(to - from));
  };
  const auto make_hole = [&](off_t from, off_t to) {
    return from == to ||
           ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0 ||
           ((errno == EOPNOTSUPP || errno == ENOSYS) &&
            write_fully_at(fd, old_bytes(from, to), from));
  };
  for (const extent& piece : data_) {
    if (!make_hole(at, piece.start) ||
        !write_fully_at(fd, old_bytes(piece.start, piece.end), piece.start)) {
      return false;
    }
    at = piece.end;
  }
  // The offset too, so that whatever is written next through a descriptor lands where it would
  // have.
  return make_hole(at, end) && gives_back_mode(fd, mode_) && sync_file(fd) && seeks_to(fd, offset_);
}

}  // namespace scramble::posix
