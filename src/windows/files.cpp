#include "windows/files.hpp"

#include <cstring>
#include <cwchar>
#include <iterator>

namespace scramble::windows {
namespace {

// On Windows, virus scanners and the search indexer open a file that was just written for a
// moment, and ReplaceFileW, MoveFileExW and DeleteFileW then fail with a sharing violation, a
// lock violation, or ERROR_ACCESS_DENIED. ERROR_UNABLE_TO_REMOVE_REPLACED is the same cause
// met by ReplaceFileW on the target, with both files left as they were. Such a call is
// retried for about a second.
constexpr int transient_retries = 20;
constexpr DWORD transient_retry_delay_ms = 50;

bool is_transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Runs `attempt`, which returns an error code, until it no longer fails for a passing cause.
template <class Attempt>
DWORD retrying(Attempt attempt) {
  DWORD error = attempt();
  for (int retry = 0; retry < transient_retries && is_transient(error); ++retry) {
    ::Sleep(transient_retry_delay_ms);
    error = attempt();
  }
  return error;
}

DWORD result_of(BOOL succeeded) {
  return succeeded ? ERROR_SUCCESS : ::GetLastError();
}

DWORD move_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
  return result_of(::MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH));
}

DWORD delete_file(const std::wstring& path) {
  return result_of(::DeleteFileW(path.c_str()));
}

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

constexpr int temporary_name_attempts = 100;

// The temporary file that a console control event must remove. The handler runs on a thread
// of its own, so the file is only created, closed, committed and removed with the lock held.
SRWLOCK pending_lock = SRWLOCK_INIT;
temporary_file* pending = nullptr;

class pending_guard {
 public:
  pending_guard() { ::AcquireSRWLockExclusive(&pending_lock); }
  pending_guard(const pending_guard&) = delete;
  pending_guard& operator=(const pending_guard&) = delete;
  ~pending_guard() { ::ReleaseSRWLockExclusive(&pending_lock); }
};

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

template <class Information>
std::optional<Information> query(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind) {
  Information information{};
  if (!::GetFileInformationByHandleEx(file, kind, &information, sizeof information)) {
    return std::nullopt;
  }
  return information;
}

// The identity of the file that `path` names, by the 128-bit number where the system has it.
std::optional<file_identity> identity_of(const std::wstring& path) {
  const unique_handle file = open_for_query(path);
  if (!file) {
    return std::nullopt;
  }
  const std::optional<file_identity> identity = identity_by_file_id(file.get());
  return identity ? identity : identity_by_file_index(file.get());
}

}  // namespace

unique_handle own(HANDLE handle) {
  return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

std::wstring system_path(const std::wstring& full_path) {
  // MAX_PATH counts the terminating null.
  if (full_path.size() < MAX_PATH || starts_with(full_path, L"\\\\?\\") ||
      starts_with(full_path, L"\\\\.\\")) {
    return full_path;
  }
  if (starts_with(full_path, L"\\\\")) {
    return L"\\\\?\\UNC\\" + full_path.substr(2);
  }
  return L"\\\\?\\" + full_path;
}

unique_handle open_for_query(const std::wstring& path) {
  return own(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::optional<file_identity> identity_by_file_id(HANDLE file) {
  const std::optional<FILE_ID_INFO> info = query<FILE_ID_INFO>(file, FileIdInfo);
  if (!info) {
    return std::nullopt;
  }
  file_identity identity{info->VolumeSerialNumber, {}};
  static_assert(sizeof info->FileId.Identifier == sizeof identity.number);
  std::memcpy(identity.number.data(), info->FileId.Identifier, identity.number.size());
  return identity;
}

std::optional<file_identity> identity_by_file_index(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) {
    return std::nullopt;
  }
  file_identity identity{info.dwVolumeSerialNumber, {}};
  std::memcpy(identity.number.data(), &info.nFileIndexLow, sizeof info.nFileIndexLow);
  std::memcpy(identity.number.data() + sizeof info.nFileIndexLow, &info.nFileIndexHigh,
              sizeof info.nFileIndexHigh);
  return identity;
}

bool is_same_file(const std::wstring& first, const std::wstring& second) {
  const unique_handle a = open_for_query(first);
  const unique_handle b = open_for_query(second);
  if (!a || !b) {
    return false;
  }
  // Before Windows 8 FileIdInfo is not there, and GetFileInformationByHandleEx fails.
  const std::optional<file_identity> id_a = identity_by_file_id(a.get());
  const std::optional<file_identity> id_b = identity_by_file_id(b.get());
  if (id_a && id_b) {
    return *id_a == *id_b;
  }
  const std::optional<file_identity> index_a = identity_by_file_index(a.get());
  const std::optional<file_identity> index_b = identity_by_file_index(b.get());
  return index_a && index_b && *index_a == *index_b;
}

DWORD replace_keeping_backup(const std::wstring& replaced, const std::wstring& replacement,
                             const std::wstring& backup) {
  // Wine 8's ReplaceFileW, given a target that another program holds open without
  // FILE_SHARE_DELETE, fails with a sharing violation and leaves a file of its own
  // (rfbNNNN.tmp) beside it. Asking for delete access first meets the same violation and
  // leaves nothing.
  {
    const unique_handle probe = own(::CreateFileW(
        replaced.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) {
      return ::GetLastError();
    }
  }
  // ReplaceFileW keeps the target's attributes and ACLs. With a backup name, a replace that
  // stops half way leaves the old content under that name instead of an unknown one.
  return result_of(::ReplaceFileW(replaced.c_str(), replacement.c_str(), backup.c_str(),
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
}

BOOL WINAPI on_console_control(DWORD /*event*/) {
  // A commit under way holds the lock until it ends, so it is never cut short here.
  const pending_guard guard;
  if (pending != nullptr && pending->owned_) {
    pending->remove_now();
  }
  return FALSE;
}

temporary_file::temporary_file(const std::wstring& directory) {
  // Without the handler (should installing it fail), Ctrl+C only leaves the file behind.
  ::SetConsoleCtrlHandler(on_console_control, TRUE);
  const pending_guard guard;
  for (int attempt = 0; attempt < temporary_name_attempts && !handle_; ++attempt) {
    wchar_t name[32];
    std::swprintf(name, std::size(name), L".scrmb%08lX%02X", ::GetCurrentProcessId(), attempt);
    const std::wstring path = system_path(directory + name);
    const std::wstring backup_path = system_path(directory + name + L".old");
    // An earlier run's backup may be the only copy of a file: never replace it.
    if (exists(backup_path)) {
      continue;
    }
    // Delete access lets the console control handler remove the file while it is open.
    handle_ = own(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle_) {
      path_ = path;
      backup_path_ = backup_path;
      owned_ = true;
      pending = this;
    } else if (::GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
}

temporary_file::~temporary_file() {
  {
    const pending_guard guard;
    if (pending == this) {
      pending = nullptr;
    }
    if (owned_) {
      handle_.reset();
      retrying([&] { return delete_file(path_); });
    }
  }
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
}

bool temporary_file::close() {
  const pending_guard guard;
  return ::CloseHandle(handle_.release()) != 0;
}

bool temporary_file::commit(const std::wstring& target, bool target_exists,
                            const replace_call& replace) {
  const pending_guard guard;
  if (interrupted_ || !owned_ || handle_) {
    return false;
  }
  if (!target_exists) {
    if (retrying([&] { return move_file(path_, target, MOVEFILE_REPLACE_EXISTING); }) !=
        ERROR_SUCCESS) {
      return false;
    }
    owned_ = false;
    return true;
  }
  // Tells, should the replace stop half way, whether the target is still the file it was.
  const std::optional<file_identity> original = identity_of(target);
  const DWORD error = retrying([&] { return replace(target, path_, backup_path_); });
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    return finish_partial_replace(target, original);
  }
  if (error != ERROR_SUCCESS) {
    return false;  // nothing has changed
  }
  owned_ = false;
  // The new content has the target's name; an old copy that cannot go yet is no loss.
  retrying([&] { return delete_file(backup_path_); });
  return true;
}

// ReplaceFileW stopped half way. With a backup name, 1176 means that both files kept their
// names and nothing changed. Otherwise the old content is gone (1176) or only under the backup
// name (1177), and the temporary file may now be the only copy of the new content, so it is
// never removed while the old file is not back under the target's name.
bool temporary_file::finish_partial_replace(const std::wstring& target,
                                            const std::optional<file_identity>& original) {
  const auto target_is_original = [&] { return original && identity_of(target) == original; };
  // Nothing has changed, so this is a failure like any other: moved over the target, the
  // temporary file would not keep the target's attributes and access rights.
  if (target_is_original()) {
    return false;
  }
  owned_ = false;
  if (retrying([&] { return move_file(path_, target, MOVEFILE_REPLACE_EXISTING); }) ==
      ERROR_SUCCESS) {
    retrying([&] { return delete_file(backup_path_); });
    return true;
  }
  // Without REPLACE_EXISTING, the old content only returns to a name that nothing holds.
  if (exists(backup_path_)) {
    retrying([&] { return move_file(backup_path_, target, 0); });
  }
  owned_ = target_is_original();
  return false;
}

// Called with the lock held. While the writing thread still has the file open, it is marked
// for deletion, which happens when the handle closes, at the latest when the process ends.
void temporary_file::remove_now() {
  interrupted_ = true;
  if (handle_) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    owned_ = !::SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &disposition,
                                           sizeof disposition);
  } else {
    owned_ = retrying([&] { return delete_file(path_); }) != ERROR_SUCCESS;
  }
}

}  // namespace scramble::windows
