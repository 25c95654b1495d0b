// Writing a file where it stands: a rewrite in place, and a write through one of the process's
// descriptors. Each begins only where it can end all new or all old, and puts the file back
// where going on fails for good.

#include <sys/stat.h>

#include "posix/attributes.hpp"
#include "posix/before_write.hpp"
#include "posix/new_file.hpp"
#include "posix/output.hpp"
#include "posix/overwrite.hpp"
#include "posix/signals.hpp"
#include "rewrite.hpp"
#include "ways_of_writing.hpp"

namespace scramble {

using namespace posix;

namespace {

// Small enough that what a failed write may have reached is known to within a few MiB, large
// enough that the calls cost nothing beside the copying. A step that runs out of room is taken
// again after a sync has freed some, as long as the write moves on; the undo, whatever failed.
constexpr rewrite_limits limits{std::size_t{8} << 20, 4, 3};

// Closing a copy of the descriptor makes file systems that report write errors late (NFS
// reports them when a file is closed) report them now: the process's own exit would close
// the descriptor unchecked.
bool has_no_deferred_write_error(int fd) {
  unique_fd copy(::dup(fd));
  return copy && copy.close();
}

// The file open as `fd`, written where it stands, with what was read of it before.
class file_where_it_stands final : public file_in_place {
 public:
  // What finishes the new bytes: the file synced, for a rewrite in place; for a write through
  // one of the process's descriptors, its offset moved to their end, as a write moves it.
  enum class finished_by { sync, offset_at_end };

  file_where_it_stands(int fd, before_write& before, finished_by finish, off_t end)
      : fd_(fd), before_(before), finish_(finish), end_(end) {}

  // The room for the growth was measured before (see room.hpp), and an undo can always cut
  // the file back here. A reservation would not do better: fallocate that fails for want of
  // room still changes the file's times, and may keep part of what it allocated.
  outcome reserve(std::uint64_t) override { return {}; }

  outcome write_at(std::span<const unsigned char> bytes, std::uint64_t offset) override {
    return write_all_at(fd_, bytes, static_cast<off_t>(offset));
  }

  outcome length(std::uint64_t& length) override {
    struct stat now;
    if (::fstat(fd_, &now) != 0) {
      return failure_of(step::set_length);
    }
    length = static_cast<std::uint64_t>(now.st_size);
    return {};
  }

  outcome set_length(std::uint64_t length) override {
    return outcome_of(
        retry_interrupted([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) == 0,
        step::set_length);
  }

  outcome make_hole(std::uint64_t from, std::uint64_t to) override {
    return posix::make_hole(fd_, static_cast<off_t>(from), static_cast<off_t>(to));
  }

  // Once the bytes are in: the set-ID bits that writing cleared, then the sync.
  outcome finish() override {
    if (finish_ == finished_by::offset_at_end) {
      return outcome_of(::lseek(fd_, end_, SEEK_SET) == end_ &&
                            restore_set_id_bits(fd_, before_.mode) &&
                            has_no_deferred_write_error(fd_),
                        step::write);
    }
    outcome done = restore_set_id_bits(fd_, before_.mode);
    if (done) {
      done = sync_file(fd_);
    }
    return done;
  }

  // Only the file's owner may set its times; another writer leaves them as writing made them.
  // The offset too, so that whatever is written next through a descriptor lands where it
  // would have.
  outcome finish_undo() override {
    const bool times_set = ::futimens(fd_, before_.times) == 0 || errno == EPERM || errno == EACCES;
    outcome done = outcome_of(times_set, step::give_attributes);
    const outcome mode = restore_set_id_bits(fd_, before_.mode);
    const outcome synced = sync_file(fd_);
    const bool seeked = ::lseek(fd_, before_.offset, SEEK_SET) == before_.offset;
    for (const outcome& step_done : {mode, synced, outcome_of(seeked, step::write)}) {
      if (done && !step_done) {
        done = step_done;
      }
    }
    return done;
  }

  bool ready_to_try_again(const outcome& failed) override {
    return is_lack_of_room(failed) && free_overwritten_room(fd_);
  }

  // Told by a map of all of the file's blocks, which takes a while for a file of many pieces:
  // made before the write only where the room check needs it, else once a write runs out of
  // room.
  bool cutting_frees_room_for(const outcome& failed) override {
    if (!is_lack_of_room(failed)) {
      return false;
    }
    if (!before_.cutting_frees_room) {
      before_.cutting_frees_room = shares_blocks(fd_) == false;
    }
    return *before_.cutting_frees_room;
  }

 private:
  int fd_;
  before_write& before_;
  finished_by finish_;
  off_t end_;
};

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
  std::optional<before_write> before =
      read_before_write_at(fd, info, start, content.size(), offset);
  if (!before) {
    return false;
  }
  // Written at its place rather than through the offset, which moves to the write's end
  // only once all of it is there: an appending descriptor's writes go to the end either way.
  const off_t end = start + static_cast<off_t>(content.size());
  const interruptions_held held;
  file_where_it_stands file(fd, *before, file_where_it_stands::finished_by::offset_at_end, end);
  if (!write_in_place(file, content, before->old, new_length::kept, limits)) {
    return false;
  }
  held.hold_to_the_end();
  return true;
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

// Whether the file `info` is the file `read`, with the same length and time of last change: no
// write has changed it since it was read.
bool is_unchanged_since(const struct stat& info, const file_state& read) {
  return read.known && identity_of(info) == read.identity &&
         static_cast<std::uint64_t>(info.st_size) == read.length &&
         info.st_ctim.tv_sec == read.change_seconds &&
         info.st_ctim.tv_nsec == read.change_nanoseconds;
}

// A name that another process gave to another file meanwhile is not the output any more:
// rewriting the file it had would report success while the name holds other bytes.
bool still_has_its_name(const output& output) {
  struct stat named;
  return output.reached_through_proc ||
         (lstat_at(output.directory.get(), output.name.c_str(), named) &&
          is_same_file(named, output.info));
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
bool rewrite_in_place(output& output, std::span<const unsigned char> content,
                      const file_state& transformed_from) {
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
  std::optional<before_write> before = read_before_rewrite(
      fd, reader.get(), info, content.size(), is_unchanged_since(info, transformed_from));
  // Looked at again just before the first write, as another program may have moved the name
  // while the old bytes were read.
  if (!before || !still_has_its_name(output)) {
    return false;
  }
  const interruptions_held held;
  file_where_it_stands file(fd, *before, file_where_it_stands::finished_by::sync, 0);
  if (!write_in_place(file, content, before->old, new_length::content, limits)) {
    return false;
  }
  held.hold_to_the_end();
  return true;
}

}  // namespace scramble
