// The undo of a write over a file where it stands, and whether the write may begin.

#include "posix/undo.hpp"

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
#include "posix/overwrite.hpp"
#include "posix/system_calls.hpp"

namespace scramble::posix {
namespace {

// A failure that stopped the write may stop a step of the undo too, as a signal or a passing
// lack of room can; the steps that failed are taken again before the run gives up on them.
constexpr int attempts_per_step = 3;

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
  for (int attempt = 0; attempt < attempts_per_step; ++attempt) {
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

// Whether any of the file's blocks is shared with another file, as a copy made by reflink or a
// snapshot shares them; empty where that cannot be told.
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

overwrite_facts overwrite_facts_of(int fd, const struct statfs& volume) {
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
  int flags = 0;
  facts.marked_no_copy = io_control(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
  if (room_depends_on_sharing(facts.kind)) {
    facts.shares_blocks = shares_blocks(fd);
  }
  return facts;
}

// A FUSE file system that does not answer SEEK_DATA shows every byte as data, so that a hole
// put back would be written as zeros: a file whose blocks say that it has holes is not
// overwritten there. A file system that cannot be told counts as one.
bool holes_may_be_hidden(int fd, const struct stat& info) {
  struct statfs volume;
  const bool is_sparse = info.st_blocks * 512 < info.st_size;
  return is_sparse && (::fstatfs(fd, &volume) != 0 || volume.f_type == FUSE_SUPER_MAGIC);
}

}  // namespace

std::optional<undo> undo::of_rewrite(int fd, int reader, const struct stat& info,
                                     std::size_t length) {
  return prepare(fd, reader, info, 0, info.st_size, static_cast<off_t>(length), 0);
}

std::optional<undo> undo::of_write_at(int fd, const struct stat& info, off_t start,
                                      std::size_t length, off_t offset) {
  const off_t end = start + static_cast<off_t>(length);
  return prepare(fd, fd, info, start, std::min(end, info.st_size), end, offset);
}

std::optional<undo> undo::prepare(int fd, int reader, const struct stat& info, off_t start,
                                  off_t kept_end, off_t end, off_t offset) {
  undo result;
  result.start_ = start;
  result.offset_ = offset;
  result.size_ = info.st_size;
  result.mode_ = info.st_mode & 07777;
  result.times_[0] = info.st_atim;
  result.times_[1] = info.st_mtim;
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
  if (!seeks_to(reader, offset) || !mapped || holes_may_be_hidden(fd, info)) {
    return std::nullopt;
  }
  struct statfs volume;
  if (::fstatfs(fd, &volume) != 0 || !fits_file_size_limit(std::max(end, info.st_size)) ||
      is_append_only(fd)) {
    return std::nullopt;
  }
  const overwrite_facts facts = overwrite_facts_of(fd, volume);
  if (room_depends_on_sharing(facts.kind)) {
    result.cutting_frees_room_ = posix::cutting_frees_room(facts);
  }
  const std::uint64_t needed =
      bytes_to_allocate(result.data_, start, end, info.st_size) +
      room_for_copies(facts, bytes_overwritten(result.data_, start, end, info.st_size));
  // The reserve is root's, by default, besides any caller's with CAP_SYS_RESOURCE.
  const bool may_use_reserve = ::geteuid() == 0 || has_capability_in_effect(CAP_SYS_RESOURCE);
  if (!has_room_for(needed, result.data_.size(), room_of(volume), may_use_reserve)) {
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

// The old bytes that the write may have overwritten, up to `reached`, as runs of data and of
// holes.
std::vector<undo::segment> undo::segments_up_to(off_t reached) const {
  const off_t end = std::min(reached, start_ + static_cast<off_t>(length_));
  std::vector<segment> parts;
  const auto add = [&](off_t from, off_t to, bool is_data) {
    if (from < std::min(to, end)) {
      parts.push_back({from, std::min(to, end), is_data});
    }
  };
  off_t at = start_;
  for (const extent& data : data_) {
    add(at, data.start, false);
    add(data.start, data.end, true);
    at = data.end;
  }
  add(at, end, false);
  return parts;
}

outcome undo::put_back_segment(int fd, const segment& part) const {
  if (!part.is_data) {
    return make_hole(fd, part.start, part.end);
  }
  off_t reached = part.start;
  return overwrite(
      fd, {old_.get() + (part.start - start_), static_cast<std::size_t>(part.end - part.start)},
      part.start, reached);
}

// A file that grew is cut back before the old bytes go back, which frees the room that its
// growth took; one that was cut short takes its old length again after them, so that a cut
// end comes back as a hole.
bool undo::puts_back_length(int fd, bool only_shortening) const {
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    return false;
  }
  if (now.st_size == size_ || (only_shortening && now.st_size < size_)) {
    return true;
  }
  return static_cast<bool>(taking_room_as_it_frees(
      fd, [&] { return outcome_of(::ftruncate(fd, size_) == 0, step::set_length); }));
}

// Only the file's owner may set its times; another writer leaves them as writing made them.
bool undo::puts_back_mode_and_times(int fd) const {
  const bool times_set = ::futimens(fd, times_) == 0 || errno == EPERM || errno == EACCES;
  return restore_set_id_bits(fd, mode_) && times_set;
}

bool undo::cutting_frees_room(int fd) {
  if (!cutting_frees_room_) {
    cutting_frees_room_ = shares_blocks(fd) == false;
  }
  return *cutting_frees_room_;
}

bool undo::put_back(int fd, off_t reached) {
  std::vector<segment> parts = segments_up_to(reached);
  bool cut_first = false;
  for (int attempt = 0; attempt < attempts_per_step; ++attempt) {
    // Each step is taken whatever the one before it did. All of them are taken again after a
    // failure, as a failed sync leaves unknown which of the bytes written before it are kept.
    bool all_done = cut_first ? ::ftruncate(fd, start_) == 0 : puts_back_length(fd, true);
    bool out_of_room = false;
    for (const segment& part : parts) {
      const outcome put = put_back_segment(fd, part);
      out_of_room = out_of_room || is_lack_of_room(put);
      all_done = put && all_done;
    }
    all_done = puts_back_length(fd, false) && all_done;
    all_done = puts_back_mode_and_times(fd) && all_done;
    all_done = sync_file(fd) && all_done;
    // The offset too, so that whatever is written next through a descriptor lands where it
    // would have.
    all_done = seeks_to(fd, offset_) && all_done;
    if (all_done) {
      return true;
    }
    (void)free_overwritten_room(fd);  // only frees room; the next attempt tells what it did
    // Room that syncing does not free, cutting the file frees, where the old bytes reach its
    // old end: all of them are then written again from the start of the write.
    if (out_of_room && start_ + static_cast<off_t>(length_) == size_ && cutting_frees_room(fd)) {
      cut_first = true;
      parts = segments_up_to(size_);
    }
  }
  return false;
}

}  // namespace scramble::posix
