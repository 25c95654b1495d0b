// Writing a file where it stands: a rewrite in place, and a write through one of the process's
// descriptors. Each begins only where it can end all new or all old, and puts the file back
// where going on fails for good.

#include <sys/stat.h>

#include "posix/attributes.hpp"
#include "posix/new_file.hpp"
#include "posix/overwrite.hpp"
#include "posix/signals.hpp"
#include "posix/undo.hpp"
#include "write_output.hpp"

namespace scramble {

using namespace posix;

namespace {

// Closing a copy of the descriptor makes file systems that report write errors late (NFS
// reports them when a file is closed) report them now: the process's own exit would close
// the descriptor unchecked.
bool has_no_deferred_write_error(int fd) {
  unique_fd copy(::dup(fd));
  return copy && copy.close();
}

// A regular file behind a descriptor is put back as it was if the write fails: the bytes it
// gains past its old end are cut off, those it already had are written back, and so are its
// mode and the descriptor's offset.
bool write_to_regular_file(int fd, const struct stat& info, bool appends,
                           std::span<const unsigned char> content) {
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  const off_t start = appends ? info.st_size : offset;
  if (offset < 0 || !keeps_privileges_when_written(fd, info)) {
    return false;
  }
  // A descriptor whose bytes cannot be kept is not overwritten.
  std::optional<undo> undo = undo::of_write_at(fd, info, start, content.size(), offset);
  if (!undo) {
    return false;
  }
  // Written at its place rather than through the offset, which moves to the write's end
  // only once all of it is there: an appending descriptor's writes go to the end either way.
  const off_t end = start + static_cast<off_t>(content.size());
  const interruptions_held held;
  off_t reached = start;
  outcome written = overwrite(fd, content, start, reached);
  if (is_lack_of_room(written) && end >= info.st_size && undo->cutting_frees_room(fd)) {
    written = write_from_cut(fd, content, start, info.st_size, reached);
  }
  if (written && ::lseek(fd, end, SEEK_SET) == end &&
      restore_set_id_bits(fd, info.st_mode & 07777) && has_no_deferred_write_error(fd)) {
    held.hold_to_the_end();
    return true;
  }
  (void)undo->put_back(fd, reached);  // the run fails either way; put_back has tried all it can
  return false;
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
    return static_cast<bool>(write_fully(fd, content));
  }
  return write_to_regular_file(fd, info, (flags & O_APPEND) != 0, content);
}

// The old bytes are read from the very file the output descriptor holds where /proc can open
// it again, else through its name, checked to be that file: a file swapped in under the name,
// or one that a file system reports with another file's number, never lends its bytes.
unique_fd open_to_read_back(const output& output) {
  unique_fd reader(open_at(AT_FDCWD, descriptor_path(output.opened.get()).c_str(), O_RDONLY));
  if (!reader) {
    reader = unique_fd(open_at(output.directory.get(), output.name.c_str(), O_RDONLY | O_NOFOLLOW));
  }
  struct stat info;
  if (reader && (::fstat(reader.get(), &info) != 0 || !is_same_file(info, output.info))) {
    return unique_fd();
  }
  return reader;
}

// A name that another process gave to another file meanwhile is not the output any more:
// rewriting the file it had would report success while the name holds other bytes.
bool still_has_its_name(const output& output) {
  struct stat named;
  return output.reached_through_proc ||
         (lstat_at(output.directory.get(), output.name.c_str(), named) &&
          is_same_file(named, output.info));
}

// A file cut short is cut only once all of the new bytes are in: a file system that cannot
// change a file's length (some refuse even the same length) can still take content of the
// same length.
outcome takes_length(int fd, const struct stat& info, std::size_t length, off_t& reached) {
  const auto new_size = static_cast<off_t>(length);
  if (new_size >= info.st_size) {
    return {};  // the writes gave it that length
  }
  reached = info.st_size;
  return outcome_of(::ftruncate(fd, new_size) == 0, step::set_length);
}

// The new bytes written over the old ones, the length and the mode made right, and all of it
// synced. A sync that fails for want of room (a file system that takes room only as it writes
// back, as through FUSE) may have dropped what it could not write, so that all of it is
// written again once room is freed.
outcome write_synced(int fd, const struct stat& info, std::span<const unsigned char> content,
                     undo& undo, off_t& reached) {
  // Once the bytes are in: the set-ID bits that writing cleared, then the sync.
  const auto made_and_synced = [&](outcome done) {
    if (done) {
      done = restore_set_id_bits(fd, info.st_mode & 07777);
    }
    if (done) {
      done = sync_file(fd);
    }
    return done;
  };
  const outcome synced = taking_room_as_it_frees(fd, [&] {
    outcome done = overwrite(fd, content, 0, reached);
    if (done) {
      done = takes_length(fd, info, content.size(), reached);
    }
    return made_and_synced(done);
  });
  if (!is_lack_of_room(synced) || !undo.cutting_frees_room(fd)) {
    return synced;
  }
  return taking_room_as_it_frees(
      fd, [&] { return made_and_synced(write_from_cut(fd, content, 0, info.st_size, reached)); });
}

}  // namespace

bool write_where_it_stands(output& output, std::span<const unsigned char> content) {
  if (output.opened) {
    return write_fully(output.opened.get(), content) && output.opened.close();
  }
  return write_to_descriptor(output.descriptor, content);
}

// The file ends all new, synced, or all old: where room runs out, it is freed and the write
// goes on, and only where going on fails for good is what was written put back. Once the new
// bytes are synced, the run has succeeded, whatever closing the file reports later.
bool rewrite_in_place(output& output, std::span<const unsigned char> content) {
  const int fd = output.opened.get();
  if (!still_has_its_name(output)) {
    return false;
  }
  // A file system that copies what it overwrites holds the blocks of a copy that ran out of
  // room until it is synced: the room is measured once they are free.
  if (output.copy_ran_out_of_room) {
    (void)free_overwritten_room(fd);  // only frees room; what is left is measured next
  }
  // The file as it is now: a mode that another program gave it since it was opened is kept.
  const unique_fd reader = open_to_read_back(output);
  struct stat info;
  if (!reader || ::fstat(fd, &info) != 0 || !keeps_privileges_when_written(fd, info)) {
    return false;
  }
  std::optional<undo> undo = undo::of_rewrite(fd, reader.get(), info, content.size());
  // Looked at again just before the first write, as another program may have moved the name
  // while the old bytes were read.
  if (!undo || !still_has_its_name(output)) {
    return false;
  }
  const interruptions_held held;
  off_t reached = 0;
  if (write_synced(fd, info, content, *undo, reached)) {
    held.hold_to_the_end();
    return true;
  }
  (void)undo->put_back(fd, reached);  // the run fails either way; put_back has tried all it can
  return false;
}

}  // namespace scramble
