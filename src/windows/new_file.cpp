// The temporary file, its two ways of taking the output's name, and its removal, as
// windows/new_file.hpp describes them.

#include "windows/new_file.hpp"

#include <cstdio>
#include <iterator>

#include "windows/causes.hpp"
#include "windows/console.hpp"

namespace scramble::windows {
namespace {

constexpr int temporary_name_attempts = 100;

outcome move_file(const std::wstring& from, const std::wstring& to) {
  return outcome_of(::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0,
                    step::move);
}

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

outcome still_names(const std::wstring& target, const file_identity& original) {
  return name_holds(identity_of(target), original);
}

// Whether the target, still the file `original`, can be moved: a program that holds it without
// sharing delete keeps it from being moved.
outcome can_be_moved(const std::wstring& target, const file_identity& original) {
  const unique_handle file = own(::CreateFileW(target.c_str(), DELETE, share_all, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    return failure_of(step::move);
  }
  return name_holds(identity_of(file.get()), original);
}

// A name that holds another file now fails the run, as a name that is gone would.
replace_result result_after(outcome failed) {
  if (failed.failed_step() == step::look_at_name) {
    return replace_result::failed;
  }
  return what_follows(failed) == after_failure::rewrite_in_place ? replace_result::refused
                                                                 : replace_result::failed;
}

}  // namespace

outcome replace_keeping_backup(const std::wstring& replaced, const std::wstring& replacement,
                               const std::wstring& backup) {
  // ReplaceFileW keeps the target's attributes and ACLs, and fails where it cannot: ignoring
  // that would leave the new file with its directory's inherited ACL. With a backup name, a
  // replace that stops half way leaves the old content under that name instead of an unknown
  // one.
  return outcome_of(::ReplaceFileW(replaced.c_str(), replacement.c_str(), backup.c_str(), 0,
                                   nullptr, nullptr) != 0,
                    step::move);
}

new_file::new_file(const std::wstring& directory, purpose use) {
  std::optional<this_user_only> private_security;
  SECURITY_ATTRIBUTES* security = nullptr;  // what any new file in the directory gets
  if (use == purpose::replacement) {
    security = private_security.emplace().attributes();
    if (security == nullptr) {
      creation_ = {step::make_new_file, reason::no_private_file};
      return;
    }
  }
  const interruptions_held held;
  for (int attempt = 0; attempt < temporary_name_attempts && !handle_; ++attempt) {
    wchar_t name[32];
    (void)std::swprintf(name, std::size(name), L".scrmb%08lX%02X", ::GetCurrentProcessId(),
                        attempt);
    const std::wstring path = system_path(directory + name);
    const std::wstring backup_path = system_path(directory + name + L".old");
    // An earlier run's backup may be the only copy of a file: never replace it.
    if (exists(backup_path)) {
      continue;
    }
    // Shared with no one, so that no scanner holds it where it must be removed; delete access
    // lets it be removed through this handle.
    handle_ = own(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, security, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle_) {
      creation_ = failure_of(step::make_new_file);
      if (creation_.cause() != ERROR_FILE_EXISTS) {
        break;
      }
      continue;
    }
    path_ = path;
    backup_path_ = backup_path;
    identity_ = identity_of(handle_.get());
    if (!identity_) {
      // Without its identity it could not be told apart from a file that later takes its name.
      creation_ = failure_of(step::make_new_file);
      (void)mark_for_deletion(handle_.get());  // else it goes as the handle closes
      handle_.reset();
      return;
    }
    creation_ = {};
    set_owned(true);
  }
}

new_file::~new_file() {
  const interruptions_held held;
  remove_now();
  set_owned(false);
  handle_.reset();
}

bool new_file::owned() const {
  return pending() && pending()->path == path_;
}

void new_file::set_owned(bool owned) {
  if (owned) {
    set_pending(pending_file{path_, *identity_, handle_.get()});
  } else if (this->owned()) {
    set_pending(std::nullopt);
  }
}

bool new_file::close() {
  HANDLE file = handle_.release();
  if (owned()) {
    set_owned(true);  // removed by its name from now on
  }
  return ::CloseHandle(file) != 0;
}

bool new_file::move_to_free_name(const std::wstring& target) {
  const interruptions_held held;
  if (!owned() || !handle_ || !close()) {
    return false;
  }
  if (!retrying([&] { return move_file(path_, target); })) {
    return false;
  }
  set_owned(false);
  held.hold_to_the_end();
  return true;
}

replace_result new_file::replace(const std::wstring& target, const file_identity& original,
                                 const replace_call& replace) {
  const interruptions_held held;
  const replace_result result = replace_with_lock_held(target, original, replace);
  if (result == replace_result::replaced) {
    held.hold_to_the_end();
  }
  return result;
}

replace_result new_file::replace_with_lock_held(const std::wstring& target,
                                                const file_identity& original,
                                                const replace_call& replace) {
  if (!owned() || !handle_ || !identity_) {
    return replace_result::failed;
  }
  // ReplaceFileW must open this file alone, so it is closed only once the target can be moved:
  // until then, a wait for a program that holds the target leaves no one else the chance to
  // hold this file. Every wait ends with a look at the name, which another program may have
  // given to a file of its own meanwhile.
  const outcome movable = retrying([&] { return can_be_moved(target, original); });
  if (!movable) {
    return result_after(movable);
  }
  if (!close()) {
    return replace_result::failed;
  }
  // What a replace that stops half way leaves the new file to take over by itself.
  const std::optional<file_security> security = file_security::of(target);
  const outcome replaced = retrying([&] {
    const outcome named = still_names(target, original);
    return named ? replace(target, path_, backup_path_) : named;
  });
  if (replaced.cause() == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
      replaced.cause() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    return finish_partial_replace(target, original, security) ? replace_result::replaced
                                                              : replace_result::failed;
  }
  if (!replaced) {
    return result_after(replaced);
  }
  set_owned(false);
  // Between the last look and the replace, another program may still have put its file under
  // the name, which the replace then moved to the backup name: it goes back, and the run fails.
  if (identity_of(backup_path_) != original) {
    undo_replace_of_another_file(target);
    return replace_result::failed;
  }
  // The new content has the target's name. Only the old file itself is removed from the backup
  // name; one that cannot go yet (a running program) is no loss.
  (void)remove_if_same(backup_path_, original);
  return replace_result::replaced;
}

// The new file goes back to its temporary name, to be removed, and the file that the replace
// moved to the backup name takes the target's name again. Where the new file cannot leave, the
// other stays under the backup name for the user, rather than be put over the new one.
void new_file::undo_replace_of_another_file(const std::wstring& target) {
  if (identity_of(target) != identity_ || !retrying([&] { return move_file(target, path_); })) {
    return;
  }
  set_owned(true);
  // Where it cannot go back, it keeps the backup name, which the run's failure leaves as it is.
  (void)retrying([&] { return move_file(backup_path_, target); });
}

// ReplaceFileW stopped half way. With a backup name, 1176 means that both files kept their
// names and nothing changed. Otherwise the old content is gone (1176) or only under the backup
// name (1177), and the temporary file may now be the only copy of the new content, so it is
// never removed while the old file is not back under the target's name.
bool new_file::finish_partial_replace(const std::wstring& target, const file_identity& original,
                                      const std::optional<file_security>& security) {
  const auto target_is_original = [&] { return identity_of(target) == original; };
  // Nothing has changed, so this is a failure like any other: moved over the target, the
  // temporary file would not keep the target's attributes and access rights.
  if (target_is_original()) {
    return false;
  }
  set_owned(false);
  // A move keeps the new file's own owner and access list, which let this user alone in: it
  // takes the old file's first. Where they cannot be given, the old file goes back if it can;
  // where it is gone for good, the new content keeps the rights that widen nothing.
  const bool old_file_kept = identity_of(backup_path_) == original;
  const bool has_old_security = security && security->give_to(path_);
  if ((has_old_security || !old_file_kept) && retrying([&] { return move_file(path_, target); })) {
    (void)remove_if_same(backup_path_, original);
    return true;
  }
  if (old_file_kept) {
    // Checked by target_is_original below.
    (void)retrying([&] { return move_file(backup_path_, target); });
  }
  set_owned(target_is_original());
  return false;
}

void new_file::remove_now() {
  if (owned()) {
    remove_pending();
  }
}

}  // namespace scramble::windows
