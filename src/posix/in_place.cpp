// Writing a file where it stands, with the undo that puts it back when the write fails: the
// old bytes it had are read before they are overwritten, and written back with its length
// and mode.

#include <linux/magic.h>  // BTRFS_SUPER_MAGIC, XFS_SUPER_MAGIC
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "posix/attributes.hpp"
#include "posix/block.hpp"
#include "posix/new_file.hpp"
#include "posix/signals.hpp"
#include "posix/system_calls.hpp"
#include "write_output.hpp"

namespace scramble {

using namespace posix;

namespace {

// Bytes of a file read before they are overwritten, so that a failed write can put them back.
struct old_content {
  block_ptr block;
  std::size_t length = 0;

  std::span<const unsigned char> bytes() const { return {block.get(), length}; }
};

// A failure that stopped the write may stop the undo too, once, as a signal or a passing lack
// of room can; the undo is taken again before the run gives up on it.
constexpr int undo_attempts = 3;

// `old`, which was at `start`, written back, the file cut to its old `size`, its `mode` given
// back, and all of it synced. On a file system that copies on write, overwritten bytes come
// free only once what replaced them is synced, so that comes first: putting the old bytes
// back needs that room again. Returns whether every step succeeded.
bool put_back(int fd, const old_content& old, off_t start, off_t size, mode_t mode) {
  for (int attempt = 0; attempt < undo_attempts; ++attempt) {
    (void)sync_file(fd);  // only frees room; the sync that counts is the last one
    if (write_fully_at(fd, old.bytes(), start) && ::ftruncate(fd, size) == 0 &&
        gives_back_mode(fd, mode) && sync_file(fd)) {
      return true;
    }
  }
  return false;
}

// The offset of `fd` put back at `start`, as often as the undo is taken: it is part of it.
bool seeks_back(int fd, off_t start) {
  for (int attempt = 0; attempt < undo_attempts; ++attempt) {
    if (::lseek(fd, start, SEEK_SET) == start) {
      return true;
    }
  }
  return false;
}

// Whether a write that fails part way can be undone, judged before it begins: the undo
// writes the same places again, so whatever would stop the write there must not stop it.
// Within the file-size limit, and, on a file system that copies on write (btrfs, and XFS for
// extents shared with a copy), with room for each overwritten byte twice: it takes new room
// before its old place comes free, and putting the old bytes back takes as much again.
bool can_be_undone(int fd, off_t start, std::size_t old_length, std::size_t new_length) {
  const std::uint64_t end = static_cast<std::uint64_t>(start) + std::max(old_length, new_length);
  struct rlimit file_size;
  if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0 ||
      (file_size.rlim_cur != RLIM_INFINITY && file_size.rlim_cur < end)) {
    return false;
  }
  // An append-only file (chattr +a) cannot be cut back.
  int flags = 0;
  if (io_control(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0) {
    return false;
  }
  struct statfs volume;
  if (::fstatfs(fd, &volume) != 0) {
    return false;
  }
  if (volume.f_type != BTRFS_SUPER_MAGIC && volume.f_type != XFS_SUPER_MAGIC) {
    return true;
  }
  const std::uint64_t overwritten = std::min(old_length, new_length);
  const std::uint64_t grown = new_length > old_length ? new_length - old_length : 0;
  return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_bsize) >=
         2 * overwritten + grown;
}

// Closing a copy of the descriptor makes file systems that report write errors late (NFS
// reports them when a file is closed) report them now: the process's own exit would close
// the descriptor unchecked.
bool reports_no_deferred_error(int fd) {
  unique_fd copy(::dup(fd));
  return copy && copy.close();
}

// The bytes of `fd`, which is `info`, that writing `length` bytes at `start` overwrites.
std::optional<old_content> read_overwritten(int fd, const struct stat& info, off_t start,
                                            std::size_t length) {
  old_content old;
  old.length =
      start < info.st_size ? std::min(length, static_cast<std::size_t>(info.st_size - start)) : 0;
  old.block = allocate_block(static_cast<std::int32_t>(old.length));
  if (!old.block || read_fully_at(fd, {old.block.get(), old.length}, start) != old.length) {
    return std::nullopt;
  }
  return old;
}

// A regular file behind a descriptor is put back as it was if the write fails: the bytes it
// gains past its old end are cut off, those it already had are written back, and so are its
// mode and the descriptor's offset.
bool write_to_regular_file(int fd, const struct stat& info, bool appends,
                           std::span<const unsigned char> content) {
  const off_t start = appends ? info.st_size : ::lseek(fd, 0, SEEK_CUR);
  if (start < 0 || !keeps_privileges_when_written(fd, info)) {
    return false;
  }
  // A descriptor whose bytes cannot be kept is not overwritten.
  const std::optional<old_content> old = read_overwritten(fd, info, start, content.size());
  if (!old || !can_be_undone(fd, start, old->length, content.size())) {
    return false;
  }
  const mode_t mode = info.st_mode & 07777;
  const auto write_new = [&] {
    return write_fully(fd, content) && gives_back_mode(fd, mode) && reports_no_deferred_error(fd);
  };
  const signals_held held;
  if (write_new()) {
    return true;
  }
  const bool put_back_whole = put_back(fd, *old, start, info.st_size, mode);
  // An appending descriptor would put the new bytes again after what is there.
  if (!seeks_back(fd, start) || put_back_whole || appends) {
    return false;
  }
  // Neither the old bytes nor the new went in whole: the new ones once more, so that the
  // status at least tells which of them the file holds.
  return write_new();
}

// An output named after one of the process's descriptors is that descriptor, written where it
// stands, as a program writes to its standard output: what came before it and what comes after
// it stay where they are.
bool write_to_descriptor(int fd, std::span<const unsigned char> content) {
  struct stat info;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fstat(fd, &info) != 0) {
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    return write_fully(fd, content);
  }
  return write_to_regular_file(fd, info, (flags & O_APPEND) != 0, content);
}

// Read from the very file the output descriptor holds where /proc can open it again, else
// through its name, checked to be that file: a file swapped in under the name, or one that a
// file system reports with another file's number, never lends its bytes.
std::optional<old_content> read_old_content(const output& output) {
  unique_fd reader(open_at(AT_FDCWD, descriptor_path(output.opened.get()).c_str(), O_RDONLY));
  if (!reader) {
    reader = unique_fd(open_at(output.directory.get(), output.name.c_str(), O_RDONLY | O_NOFOLLOW));
  }
  struct stat info;
  if (!reader || ::fstat(reader.get(), &info) != 0 || !is_same_file(info, output.info) ||
      info.st_size > INT32_MAX) {
    return std::nullopt;
  }
  old_content old{allocate_block(static_cast<std::int32_t>(info.st_size)),
                  static_cast<std::size_t>(info.st_size)};
  if (!old.block || read_fully(reader.get(), {old.block.get(), old.length}) != old.length ||
      !is_at_end(reader.get())) {
    return std::nullopt;
  }
  return old;
}

// A name that another process gave to another file meanwhile is not the output any more:
// rewriting the file it had would report success while the name holds other bytes.
bool still_has_its_name(const output& output) {
  struct stat named;
  return !output.has_own_name || (lstat_at(output.directory.get(), output.name.c_str(), named) &&
                                  is_same_file(named, output.info));
}

}  // namespace

bool write_where_it_stands(output& output, std::span<const unsigned char> content) {
  if (output.opened) {
    return write_fully(output.opened.get(), content) && output.opened.close();
  }
  return write_to_descriptor(output.descriptor, content);
}

// Once the new bytes are synced, the run has succeeded, whatever closing the file reports
// later.
bool rewrite_in_place(output& output, std::span<const unsigned char> content) {
  const int fd = output.opened.get();
  if (!still_has_its_name(output)) {
    // Another run on the same file may have put the very same new bytes there.
    return holds_exactly(output.directory.get(), output.name, content);
  }
  if (!keeps_privileges_when_written(fd, output.info)) {
    return false;
  }
  const std::optional<old_content> old = read_old_content(output);
  if (!old || !can_be_undone(fd, 0, old->length, content.size())) {
    return false;
  }
  const mode_t mode = output.info.st_mode & 07777;
  const auto write_new = [&] {
    return write_fully_at(fd, content, 0) &&
           ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && gives_back_mode(fd, mode) &&
           sync_file(fd);
  };
  const signals_held held;
  if (write_new()) {
    return true;
  }
  // All of it, as the truncation may have cut it short already.
  if (put_back(fd, *old, 0, static_cast<off_t>(old->length), mode)) {
    return false;
  }
  // Neither the old bytes nor the new went in whole: the new ones once more, so that the
  // status at least tells which of them the file holds.
  return write_new();
}

}  // namespace scramble
