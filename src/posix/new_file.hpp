#pragma once

// A new file in the output's directory, and how it takes the output's name: unnamed where the
// file system allows it, so that no interruption can leave it behind, and under a temporary
// name elsewhere. It never has more than one name of its own, and that one is always guarded.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "posix/io.hpp"
#include "posix/signals.hpp"

namespace scramble::posix {

class new_file {
 public:
  // `mode` is asked for as any new file asks for it: the umask and the directory's default
  // access list apply. Where the file system has no unnamed files, the file takes a temporary
  // name, unless `may_take_a_name` is false, as where the directory would never let it go.
  new_file(int directory, mode_t mode, bool may_take_a_name = true);

  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
  // How its creation ended: done once it exists, and until then why it could not be created.
  outcome creation() const noexcept { return creation_; }
  int get() const noexcept { return fd_.get(); }

  // Renames the file to `target`, replacing the file there, then syncs it under that name and
  // closes it, provided that the name is still held by `expected`: the check and the rename
  // are two steps, so someone who may rename files in the directory can still swap the file
  // between them. Fails at step::look_at_name where the name holds another file, or none.
  outcome replace(const std::string& target, const struct stat& expected);

  // Closes the file and gives it the name `target`, which must still be free.
  bool add_as(const std::string& target);

 private:
  outcome open_unnamed(mode_t mode);
  outcome open_named(mode_t mode);
  outcome take_temporary_name();
  outcome rename_over(const std::string& target, const struct stat& expected);

  int directory_;
  unique_fd fd_;
  struct stat info_ {};  // the new file, as created
  std::string temporary_name_;
  std::optional<cleanup_on_signals> cleanup_;  // while a name of ours meets signals let through
  std::optional<removal_guard> name_;
  // Until the file is made: no kind of file that may be made here.
  outcome creation_{step::make_new_file, reason::no_new_file_here};
};

}  // namespace scramble::posix
