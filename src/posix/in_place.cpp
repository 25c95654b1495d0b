// Writing a file where it stands, with the undo that puts it back when the write fails: the
// old bytes it had are read before they are overwritten, and written back with its length
// and mode.

#include <sys/stat.h>

#include <climits>
#include <cstdint>

#include "posix/attributes.hpp"
#include "posix/block.hpp"
#include "posix/signals.hpp"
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

// `old`, which was at `start`, written back, the file cut to its old `size`, and its `mode`
// given back. Every step is taken even when one before it fails, so that as much as can be
// is put back. Returns whether every step succeeded.
bool put_back(int fd, const old_content& old, off_t start, off_t size, mode_t mode) {
  const bool written = write_fully_at(fd, old.bytes(), start);
  const bool cut = ::ftruncate(fd, size) == 0;
  const bool mode_given_back = gives_back_mode(fd, mode);
  return written && cut && mode_given_back;
}

// Closing a copy of the descriptor makes file systems that report write errors late (NFS
// reports them when a file is closed) report them now: the process's own exit would close
// the descriptor unchecked.
bool reports_no_deferred_error(int fd) {
  unique_fd copy(::dup(fd));
  return copy && copy.close();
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
  // A regular file is put back as it was if the write fails: the bytes it gains past its old
  // end are cut off, those it already had are written back, and so is its mode.
  if (!keeps_privileges_when_written(fd, info)) {
    return false;
  }
  const bool appends = (flags & O_APPEND) != 0;
  const off_t start = appends ? info.st_size : ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) {
    return false;
  }
  old_content old;
  old.length = start < info.st_size
                   ? std::min(content.size(), static_cast<std::size_t>(info.st_size - start))
                   : 0;
  old.block = allocate_block(static_cast<std::int32_t>(old.length));
  if (!old.block || read_fully_at(fd, {old.block.get(), old.length}, start) != old.length) {
    return false;  // a descriptor whose bytes cannot be kept is not overwritten
  }
  const mode_t mode = info.st_mode & 07777;
  const signals_held held;
  if (write_fully(fd, content) && gives_back_mode(fd, mode) && reports_no_deferred_error(fd)) {
    return true;
  }
  (void)put_back(fd, old, start, info.st_size, mode);
  (void)::lseek(fd, start, SEEK_SET);
  return false;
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
  if (!keeps_privileges_when_written(fd, output.info)) {
    return false;
  }
  const std::optional<old_content> old = read_old_content(output);
  if (!old) {
    return false;
  }
  const mode_t mode = output.info.st_mode & 07777;
  const signals_held held;
  if (write_fully_at(fd, content, 0) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 &&
      gives_back_mode(fd, mode) && sync_file(fd)) {
    return true;
  }
  // All of it, as the truncation may have cut it short already.
  (void)put_back(fd, *old, 0, static_cast<off_t>(old->length), mode);
  (void)sync_file(fd);
  return false;
}

}  // namespace scramble
