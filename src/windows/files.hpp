#pragma once

// What every part of the Windows file handling shares: handles, the names handed to the
// system, a file's identity, the retry of calls that a scanner or an indexer makes fail for a
// moment, and the removal of a file by its handle.

#include <windows.h>

#include <optional>
#include <string>

#include "outcomes.hpp"
#include "windows/handle.hpp"

namespace scramble::windows {

// Takes what CreateFileW returned; INVALID_HANDLE_VALUE becomes an empty handle.
unique_handle own(HANDLE handle);

// Every sharing mode at once: what the program holds open never keeps anyone else out.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The name that every call taking a name accepts for `full_path`, a path as GetFullPathNameW
// returns it. One too long for MAX_PATH gets the \\?\ prefix (\\?\UNC\ for a share), which
// lifts the limit; shorter ones, devices (\\.\NUL) and names already prefixed stay as they are.
std::wstring system_path(const std::wstring& full_path);

// The system name for a command-line argument. One already in the \\?\ form goes to the system
// exactly as given: normalising it would strip a trailing dot or space, and so name another
// file.
std::optional<std::wstring> system_name(const wchar_t* argument);

// The directory part of `path`, with its trailing separator, or "" for the current directory.
// A colon is no separator: in a.txt:s it names a stream of a.txt.
std::wstring directory_of(const std::wstring& path);

// Whether the last part of `path` names a stream of a file (a.txt:s), which no rename can
// replace.
bool names_a_stream(const std::wstring& path);

// Whether `name`, a system name, may reach a named pipe, which an open only to look at it would
// connect to, using up an instance that may be its only one: any name in the device namespace
// (\\.\, or \\?\ but for a drive's or a share's long form) and any on a share named "pipe".
bool may_name_a_pipe(const std::wstring& name);

// Opens a file only to ask about it, without keeping anyone else from using it.
unique_handle open_for_query(const std::wstring& path);

// The 128-bit identity, unique on every file system; Windows 8 and later.
std::optional<file_identity> identity_by_file_id(HANDLE file);
// The older 64-bit index, not unique on ReFS.
std::optional<file_identity> identity_by_file_index(HANDLE file);
// The 128-bit identity where the system has it, else the index.
std::optional<file_identity> identity_of(HANDLE file);
std::optional<file_identity> identity_of(const std::wstring& path);

// The failure of `failed`, with the cause that the call which has just returned left in
// GetLastError().
inline outcome failure_of(step failed) {
  return {failed, ::GetLastError()};
}

// The outcome of a call that has just returned, with `done` for whether it did.
inline outcome outcome_of(bool done, step taken) {
  return done ? outcome{} : failure_of(taken);
}

// The outcome of a look at what a name holds, found as `found`: done where it is the file
// `expected`. Where the name holds another file, or one whose identity cannot be read, the look
// fails with no cause, so that it is never waited for: no wait changes what the name holds.
inline outcome name_holds(const std::optional<file_identity>& found,
                          const file_identity& expected) {
  return found == expected ? outcome{} : outcome{step::look_at_name, 0};
}

// Virus scanners and the search indexer open a file that was just written for a moment, and
// the calls here then fail with a sharing violation, a lock violation, or ERROR_ACCESS_DENIED.
// ERROR_UNABLE_TO_REMOVE_REPLACED is the same cause met by ReplaceFileW on the target, with
// both files left as they were.
bool is_transient(error_code cause);

// Runs `attempt`, which returns an outcome, until it no longer fails for a passing cause, for
// about a second.
template <class Attempt>
outcome retrying(Attempt attempt) {
  constexpr int retries = 20;
  constexpr DWORD delay_ms = 50;
  outcome result = attempt();
  for (int retry = 0; retry < retries && is_transient(result.cause()); ++retry) {
    ::Sleep(delay_ms);
    result = attempt();
  }
  return result;
}

// Marks an open file, opened with DELETE access, for deletion: at once where the system can
// remove a name that others still hold open (Windows 10 and later, on NTFS), else when the
// last handle to it closes.
bool mark_for_deletion(HANDLE file);

// Removes the file under `path` if it is still the file `identity` names: a file that has
// meanwhile taken the name is never removed. Waits for passing denials.
bool remove_if_same(const std::wstring& path, const file_identity& identity);

}  // namespace scramble::windows
