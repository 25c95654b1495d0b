#pragma once

// The new file beside an output that receives the content and then takes the output's name,
// by a move to a name that nothing holds or by ReplaceFileW, and is removed whenever that does
// not happen.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "windows/files.hpp"
#include "windows/security.hpp"

namespace scramble::windows {

// One call of ReplaceFileW, and how it ended: a failure is one of step::move.
using replace_call = std::function<outcome(
    const std::wstring& replaced, const std::wstring& replacement, const std::wstring& backup)>;
outcome replace_keeping_backup(const std::wstring& replaced, const std::wstring& replacement,
                               const std::wstring& backup);

enum class replace_result {
  replaced,
  failed,   // nothing changed
  refused,  // nothing changed, and no new file can take this file's place
};

// Until it has taken the output's name, destroying it removes the file, and so does a console
// control event. One exists at a time.
class new_file {
 public:
  // `directory` ends in a separator, or is empty for the current directory. A file that is to
  // replace another lets only this user in until it has taken the other's owner and access
  // list; one that is to be a new file gets what any new file there gets.
  enum class purpose { new_file, replacement };
  new_file(const std::wstring& directory, purpose use);
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;
  ~new_file();

  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
  // How its creation ended: done once it exists, and until then why it could not be created.
  outcome creation() const noexcept { return creation_; }
  // Open for writing, and for no one else, until it takes its name: no scanner can then hold
  // it where it must be removed.
  HANDLE get() const noexcept { return handle_.get(); }
  const std::wstring& path() const noexcept { return path_; }
  const std::wstring& backup_path() const noexcept { return backup_path_; }

  // Closes the file and gives it the name `target`, which nothing holds: a file that has
  // meanwhile taken the name is never replaced.
  bool move_to_free_name(const std::wstring& target);

  // Closes the file and gives it the name `target`, which must still be the file `original`,
  // once the target can be moved. When the replace stops half way with the old file no longer
  // under the target's name, the new content takes the name if it is free, with the old file's
  // owner and access list, or, failing that, the old file is put back from the backup; when
  // neither works, both files stay for the user.
  replace_result replace(const std::wstring& target, const file_identity& original,
                         const replace_call& replace = replace_keeping_backup);

 private:
  // Whether the file under path_ is ours to remove: the console's pending file, which a console
  // control event removes too.
  bool owned() const;
  void set_owned(bool owned);
  // Removes the file unless it has taken its name; called with the console lock held. While
  // the file is still open, it goes when the handle closes, at the latest with the process.
  void remove_now();
  replace_result replace_with_lock_held(const std::wstring& target, const file_identity& original,
                                        const replace_call& replace);
  // Closes the file, with the console lock held, reporting whether the last data reached it.
  bool close();
  void undo_replace_of_another_file(const std::wstring& target);
  bool finish_partial_replace(const std::wstring& target, const file_identity& original,
                              const std::optional<file_security>& security);

  std::wstring path_;
  std::wstring backup_path_;
  unique_handle handle_;
  std::optional<file_identity> identity_;
  // Failed so where every name tried has an earlier run's backup beside it.
  outcome creation_{step::make_new_file, reason::no_free_name};
};

}  // namespace scramble::windows
