// An output opened as `cat > OUTPUT` opens it, and given its content as a new file: added
// under a free name, or put in place of the file that has the name.

#include "posix/attributes.hpp"
#include "posix/destination.hpp"
#include "posix/new_file.hpp"
#include "posix/signals.hpp"
#include "write_output.hpp"

namespace scramble {

using namespace posix;

std::optional<output> open_output(const char* path) {
  ignore_signals_that_hide_failures();
  std::optional<destination> destination = follow_links(path);
  if (!destination) {
    return std::nullopt;
  }
  output result;
  if (destination->descriptor) {
    result.what = output_kind::stream;
    result.descriptor = *destination->descriptor;
    return result;
  }
  result.directory = std::move(destination->directory);
  result.name = destination->name;
  result.has_own_name = !destination->through_proc;
  struct stat before;
  if (!lstat_at(result.directory.get(), result.name.c_str(), before)) {
    if (errno != ENOENT || !leads_to_free_name(path)) {
      return std::nullopt;
    }
    result.what = output_kind::missing;
    return result;
  }
  // Opened as `cat > OUTPUT` would open it, by the whole path and without truncating: whatever
  // the kernel refuses here, through permissions or the protections of shared directories, is
  // refused.
  result.opened = unique_fd(open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY, 0666));
  if (!result.opened || ::fstat(result.opened.get(), &result.info) != 0) {
    return std::nullopt;
  }
  // Devices, pipes and terminals have nothing to replace.
  result.what = S_ISREG(result.info.st_mode) ? output_kind::file : output_kind::stream;
  result.descriptor = result.opened.get();
  return result;
}

bool add_new_file(output& output, std::span<const unsigned char> content) {
  // A temporary name in a directory that lets no name go would stay for good.
  const int directory = output.directory.get();
  new_file addition(directory, 0666, !only_takes_new_names(directory));
  // Synced before it has the name, so that a power cut leaves the name absent or holding all
  // of the content, never at its full length holding zeros.
  return addition && write_fully(addition.get(), content) && sync_file(addition.get()) &&
         addition.add_as(output.name);
}

namespace {

// The new file made identical to the output, but for its name.
bool made_identical(const output& output, const new_file& copy,
                    std::span<const unsigned char> content) {
  // Flags before the content, which some of them only take while the file is empty; the
  // other attributes after it, as a write may clear file capabilities and set-ID bits.
  return copy_owner(copy.get(), output.info) && copy_inode_flags(output.opened.get(), copy.get()) &&
         write_fully(copy.get(), content) &&
         copy_extended_attributes(output.opened.get(), copy.get()) &&
         ::fchmod(copy.get(), output.info.st_mode & 07777) == 0 &&
         has_owner_and_mode_of(copy.get(), output.info) && sync_file(copy.get());
}

}  // namespace

// Whatever keeps a new file from being the output's identical twin leaves the output itself
// to be rewritten: its owner, group, mode, attributes or flags cannot all be given, the
// directory lacks room or takes no new file or no rename, or the file has names that a new
// file would not take over, a link or a mount. Only a name that no longer holds the file opened
// fails the run.
replacement replace_with_identical_file(output& output, std::span<const unsigned char> content) {
  const int directory = output.directory.get();
  if (!output.has_own_name) {
    return replacement::rewrite_in_place_instead;
  }
  // The file replaced must be the very file that the kernel's own open reached. Another run
  // on the same file may have put the very same new bytes under the name meanwhile.
  struct stat named;
  if (!lstat_at(directory, output.name.c_str(), named)) {
    return replacement::failed;
  }
  if (!is_same_file(named, output.info)) {
    return holds_exactly(directory, output.name, content) ? replacement::done : replacement::failed;
  }
  if (output.info.st_nlink > 1 || only_takes_new_names(directory) ||
      may_be_mounted_elsewhere(output.info)) {
    return replacement::rewrite_in_place_instead;
  }
  // Readable by no one else until it has the output's attributes.
  new_file copy(directory, 0600);
  if (!copy || !made_identical(output, copy, content)) {
    return replacement::rewrite_in_place_instead;
  }
  const std::string name = name_as_held(directory, output.name, output.info);
  if (const int error = copy.replace(name, output.info, content); error != 0) {
    return error == ECANCELED || error == ENOENT ? replacement::failed
                                                 : replacement::rewrite_in_place_instead;
  }
  // The new content already has the name; a directory that cannot be synced only leaves the
  // rename as durable as any other.
  (void)::fsync(directory);
  return replacement::done;
}

}  // namespace scramble
