#pragma once

// The parts of the Windows file handling whose decisions tests drive directly: the names handed
// to the system, whether two names reach one file, and the temporary file that takes the
// output's place, with its commit and its removal on Ctrl+C, Ctrl+Break or a closed console.

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace scramble::windows {

struct handle_closer {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

// Takes what CreateFileW returned; INVALID_HANDLE_VALUE becomes an empty handle.
unique_handle own(HANDLE handle);

// The name that every call taking a name accepts for `full_path`, a path as GetFullPathNameW
// returns it. One too long for MAX_PATH gets the \\?\ prefix (\\?\UNC\ for a share), which
// lifts the limit; shorter ones, devices (\\.\NUL) and names already prefixed stay as they are.
std::wstring system_path(const std::wstring& full_path);

// Opens a file only to ask about it, without keeping anyone else from using it.
unique_handle open_for_query(const std::wstring& path);

// An open file's volume and number within it.
struct file_identity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> number{};
  bool operator==(const file_identity&) const = default;
};

// The 128-bit identity, unique on every file system; Windows 8 and later.
std::optional<file_identity> identity_by_file_id(HANDLE file);
// The older 64-bit index, not unique on ReFS.
std::optional<file_identity> identity_by_file_index(HANDLE file);

// Whether both names reach one file, by the 128-bit identity where the system has it.
bool is_same_file(const std::wstring& first, const std::wstring& second);

// One call of ReplaceFileW, its result as an error code (ERROR_SUCCESS when it replaced).
using replace_call = std::function<DWORD(
    const std::wstring& replaced, const std::wstring& replacement, const std::wstring& backup)>;
DWORD replace_keeping_backup(const std::wstring& replaced, const std::wstring& replacement,
                             const std::wstring& backup);

// Removes the pending temporary file unless its commit has begun, and waits for a commit
// under way to end. Returns FALSE, so that the event then ends the process as usual.
BOOL WINAPI on_console_control(DWORD event);

// A new file beside the target that receives the content and then takes the target's place.
// Until `commit` succeeds, destroying it removes the file. One exists at a time; while it
// does, on_console_control is installed as a console control handler.
class temporary_file {
 public:
  // `directory` ends in a separator, or is empty for the current directory.
  explicit temporary_file(const std::wstring& directory);
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;
  ~temporary_file();

  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
  HANDLE get() const noexcept { return handle_.get(); }
  const std::wstring& path() const noexcept { return path_; }
  const std::wstring& backup_path() const noexcept { return backup_path_; }

  // Closes the file, for callers that must know whether the last data reached it.
  bool close();

  // Gives the content the name `target`, which must exist when `target_exists`. When the
  // replace stops half way with the old file no longer under the target's name, the new
  // content is moved into place, or, failing that, the old file is put back from the backup;
  // when neither works, both files stay for the user.
  bool commit(const std::wstring& target, bool target_exists,
              const replace_call& replace = replace_keeping_backup);

 private:
  friend BOOL WINAPI on_console_control(DWORD event);

  bool finish_partial_replace(const std::wstring& target,
                              const std::optional<file_identity>& original);
  void remove_now();

  std::wstring path_;
  std::wstring backup_path_;
  unique_handle handle_;
  bool owned_ = false;        // the file under path_ is ours to remove
  bool interrupted_ = false;  // a console control event came first: no commit
};

}  // namespace scramble::windows
