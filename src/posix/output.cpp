// An output opened as `cat > OUTPUT` opens it, and given its content as a new file: added
// under a free name, or put in place of the file that has the name.

#include <cstdint>

#include "posix/attributes.hpp"
#include "posix/causes.hpp"
#include "posix/choice.hpp"
#include "posix/destination.hpp"
#include "posix/new_file.hpp"
#include "posix/output.hpp"
#include "posix/overwrite.hpp"
#include "ways_of_writing.hpp"

namespace scramble {

using namespace posix;

void output_deleter::operator()(output* output) const noexcept {
  delete output;
}

output_ptr open_output(const char* path) {
  std::optional<destination> destination = follow_links(path);
  if (!destination) {
    return nullptr;
  }
  output_ptr result(new output);
  if (destination->descriptor) {
    result->what = output_kind::descriptor;
    result->descriptor = *destination->descriptor;
    return result;
  }
  result->directory = std::move(destination->directory);
  result->name = destination->name;
  result->reached_through_proc = destination->through_proc;
  struct stat before;
  if (!lstat_at(result->directory.get(), result->name.c_str(), before)) {
    if (errno != ENOENT || !leads_to_free_name(path)) {
      return nullptr;
    }
    result->what = output_kind::missing;
    return result;
  }
  // Opened as `cat > OUTPUT` would open it, by the whole path and without truncating: whatever
  // the kernel refuses here, through permissions or the protections of shared directories, is
  // refused.
  result->opened = unique_fd(open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY, 0666));
  if (!result->opened || ::fstat(result->opened.get(), &result->info) != 0) {
    return nullptr;
  }
  // Devices, pipes and terminals have nothing to replace.
  result->what = S_ISREG(result->info.st_mode) ? output_kind::file : output_kind::descriptor;
  result->descriptor = result->opened.get();
  return result;
}

output_kind kind_of(const output& output) {
  return output.what;
}

// What the kernel's own open reached, as it was seen then: asked again, a stream could fail the
// question. One of the process's own descriptors was never opened here, and standard output is
// told from it by what its name led to as the run began.
std::optional<file_identity> identity_of(const output& output) {
  return output.opened ? std::optional(posix::identity_of(output.info)) : std::nullopt;
}

bool add_new_file(output& output, std::span<const unsigned char> content) {
  // A temporary name in a directory that lets no name go would stay for good.
  const int directory = output.directory.get();
  new_file addition(directory, 0666, !is_append_only_directory(directory));
  // Synced before it has the name, so that a power cut leaves the name absent or holding all
  // of the content, never at its full length holding zeros.
  return addition && write_fully(addition.get(), content) && sync_file(addition.get()) &&
         addition.add_as(output.name);
}

namespace {

// The new file made identical to the output, but for its name.
outcome made_identical(const output& output, const new_file& copy,
                       std::span<const unsigned char> content) {
  const int fd = copy.get();
  const int old = output.opened.get();
  // Flags before the content, which some of them only take while the file is empty; the
  // other attributes after it, as a write may clear file capabilities and set-ID bits.
  outcome done = copy_owner(fd, output.info);
  if (done) {
    done = copy_inode_flags(old, fd);
  }
  if (done) {
    done = write_fully(fd, content);
  }
  if (done) {
    done = copy_extended_attributes(old, fd);
  }
  if (done) {
    done = outcome_of(::fchmod(fd, output.info.st_mode & 07777) == 0, step::give_attributes);
  }
  if (done) {
    done = has_owner_and_mode_of(fd, output.info);
  }
  if (done) {
    done = sync_file(fd);
  }
  return done;
}

// Another program may have changed the file while its copy was made: a new name for it is
// only kept by writing it where it stands, and new attributes only by the file that has
// them. The time of the last change tells of a changed access list or attribute only where
// the clock moved on since the file was opened, so the owner and mode are compared too.
bool is_as_copied(const output& output) {
  struct stat now;
  const struct stat& copied = output.info;
  return ::fstat(output.opened.get(), &now) == 0 && now.st_nlink == copied.st_nlink &&
         now.st_uid == copied.st_uid && now.st_gid == copied.st_gid &&
         now.st_mode == copied.st_mode && now.st_ctim.tv_sec == copied.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == copied.st_ctim.tv_nsec;
}

// What decides whether the output can be replaced. The file replaced must be the very file
// that the kernel's own open reached. The directory's flags are asked only where the answer
// can still change the way.
existing_output what_is_found(const output& output) {
  existing_output found;
  found.reached_through_proc = output.reached_through_proc;
  struct stat named;
  found.name_looked_at =
      !found.reached_through_proc && lstat_at(output.directory.get(), output.name.c_str(), named);
  found.name_holds_the_file = found.name_looked_at && is_same_file(named, output.info);
  found.has_other_links = output.info.st_nlink > 1;
  found.directory_is_append_only =
      way_for(found) == before_copy::make_copy && is_append_only_directory(output.directory.get());
  return found;
}

// What decides, once the copy is synced, whether it takes the name. The mount table is asked
// only where the file is still as copied, just before the rename: a mount made meanwhile is
// seen, and only the instant between this look and the rename is left.
output_before_rename what_is_seen_before_rename(const output& output) {
  output_before_rename seen;
  seen.as_copied = is_as_copied(output);
  seen.mounted_elsewhere =
      seen.as_copied && may_be_mounted_elsewhere(output.opened.get(), output.info);
  return seen;
}

// A name that no longer holds the file, or cannot be seen, takes nothing from this run.
replacement after(output& output, const outcome& failure) {
  output.copy_ran_out_of_room = is_lack_of_room(failure);
  return failure.failed_step() != step::look_at_name &&
                 what_follows(failure) == after_failure::rewrite_in_place
             ? replacement::rewrite_in_place_instead
             : replacement::failed;
}

}  // namespace

// Whatever keeps a new file from being the output's identical twin leaves the output itself
// to be rewritten: its owner, group, mode, attributes or flags cannot all be given, the
// directory lacks room or takes no new file or no rename, or the file has names that a new
// file would not take over, a link or a mount. A name that no longer holds the file opened,
// and a cause that says the disk or the system is failing, fail the run.
replacement replace_with_identical_file(output& output, std::span<const unsigned char> content) {
  const int directory = output.directory.get();
  switch (way_for(what_is_found(output))) {
    case before_copy::make_copy:
      break;
    case before_copy::rewrite_in_place:
      return replacement::rewrite_in_place_instead;
    case before_copy::name_taken:
    case before_copy::fail:
      return replacement::failed;
  }
  // Readable by no one else until it has the output's attributes.
  new_file copy(directory, 0600);
  if (!copy) {
    return after(output, copy.creation());
  }
  if (const outcome made = made_identical(output, copy, content); !made) {
    return after(output, made);
  }
  // The copy is dropped as this returns, before the file is rewritten.
  if (way_for(what_is_seen_before_rename(output)) == before_rename::rewrite_in_place) {
    return replacement::rewrite_in_place_instead;
  }
  const std::string name = name_as_stored(directory, output.name, output.info);
  if (const outcome replaced = copy.replace(name, output.info); !replaced) {
    return after(output, replaced);
  }
  // The new content already has the name; a directory that cannot be synced only leaves the
  // rename as durable as any other.
  (void)::fsync(directory);
  return replacement::done;
}

bool another_file_holds_exactly(const output& output, std::span<const unsigned char> content) {
  struct stat named;
  if (output.reached_through_proc ||
      !lstat_at(output.directory.get(), output.name.c_str(), named) || !S_ISREG(named.st_mode) ||
      is_same_file(named, output.info) ||
      static_cast<std::uint64_t>(named.st_size) != content.size()) {
    return false;
  }
  // Not blocking, should a FIFO have taken the name since.
  const unique_fd reader(
      open_at(output.directory.get(), output.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat info;
  return reader && ::fstat(reader.get(), &info) == 0 && is_same_file(info, named) &&
         reads_exactly(
             content,
             [&](std::span<unsigned char> piece) { return read_fully(reader.get(), piece); }) &&
         is_at_end(reader.get());
}

}  // namespace scramble
