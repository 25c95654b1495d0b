// Handles, names, identities, retries and removal, as windows/files.hpp describes them.

#include "windows/files.hpp"

#include <cstring>
#include <cwchar>

namespace scramble::windows {
namespace {

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  // The count is clamped to the length of the text, so a text shorter than the prefix compares
  // unequal and needs no length check first.
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// A path that ends in a separator yields an empty string, and one without a separator comes back
// whole.
std::wstring last_part(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// FileDispositionInfoEx and its flags, which mingw-w64's headers declare only for a
// _WIN32_WINNT beyond every real version number.
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD delete_with_posix_semantics = 0x1 | 0x2;

}  // namespace

unique_handle own(HANDLE handle) {
  return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// MAX_PATH is 260, so a path of 259 characters stays as it is and one of 260 gets a prefix.
std::wstring system_path(const std::wstring& full_path) {
  // MAX_PATH counts the terminating null.
  if (full_path.size() < MAX_PATH || starts_with(full_path, L"\\\\?\\") ||
      starts_with(full_path, L"\\\\.\\")) {
    return full_path;
  }
  // This test must follow the one above, since the device and long forms also begin with two
  // backslashes. Dropping those two turns \\server\share\a into \\?\UNC\server\share\a.
  if (starts_with(full_path, L"\\\\")) {
    return L"\\\\?\\UNC\\" + full_path.substr(2);
  }
  return L"\\\\?\\" + full_path;
}

// Every other name goes through GetFullPathNameW: the long form needs a full path, and Wine 8's
// ReplaceFileW fails with ERROR_DIRECTORY for a bare relative name such as a.txt.
std::optional<std::wstring> system_name(const wchar_t* argument) {
  const std::wstring given(argument);
  if (starts_with(given, L"\\\\?\\")) {
    return given;
  }
  // The first call returns the size needed with the terminating null, the second the length
  // without it: 9 and then 8 for C:\a.txt. A second result that is not smaller means the path
  // outgrew the buffer between the calls, for example because the current directory changed.
  const DWORD size = ::GetFullPathNameW(argument, 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD length = size == 0 ? 0 : ::GetFullPathNameW(argument, size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return std::nullopt;
  }
  full.resize(length);
  return system_path(full);
}

// Keeping the separator matters at a root: C:\a.txt gives C:\, whereas a bare C: would mean the
// current directory of that drive.
std::wstring directory_of(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// Only the last part is searched, so the drive's colon in C:\a.txt does not count.
bool names_a_stream(const std::wstring& path) {
  return last_part(path).find(L':') != std::wstring::npos;
}

bool may_name_a_pipe(const std::wstring& name) {
  const auto starts_with = [&](std::size_t at, const wchar_t* start) {
    const std::size_t length = std::wcslen(start);
    return name.size() >= at + length && _wcsnicmp(name.c_str() + at, start, length) == 0;
  };
  std::size_t server = 2;  // where a share's server begins: \\server\share
  if (!starts_with(0, L"\\\\")) {
    return false;  // a drive's or the current directory's
  }
  if (starts_with(2, L"?\\")) {
    const bool on_a_drive = name.size() > 5 && name[5] == L':';
    if (on_a_drive) {
      return false;
    }
    if (!starts_with(4, L"UNC\\")) {
      return true;
    }
    server = 8;
  } else if (starts_with(2, L".\\")) {
    return true;
  }
  const std::size_t share = name.find(L'\\', server);
  return share != std::wstring::npos && starts_with(share + 1, L"pipe\\");
}

// Asking for no access rights avoids sharing conflicts, and FILE_FLAG_BACKUP_SEMANTICS lets
// directories be opened too.
unique_handle open_for_query(const std::wstring& path) {
  return own(::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::optional<file_identity> identity_by_file_id(HANDLE file) {
  FILE_ID_INFO info{};
  if (!::GetFileInformationByHandleEx(file, FileIdInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  file_identity identity{info.VolumeSerialNumber, {}};
  static_assert(sizeof info.FileId.Identifier == sizeof identity.number);
  std::memcpy(identity.number.data(), info.FileId.Identifier, identity.number.size());
  return identity;
}

// The index fills the first 8 of the 16 bytes, low half first, and the rest stay zero so that
// whole identities can be compared. Compare it only with another identity obtained this way, as
// the 128-bit form may hold a different number and a longer volume serial.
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

std::optional<file_identity> identity_of(HANDLE file) {
  // Before Windows 8 FileIdInfo is not there, and GetFileInformationByHandleEx fails.
  const std::optional<file_identity> identity = identity_by_file_id(file);
  return identity ? identity : identity_by_file_index(file);
}

// The handle closes on return, so the name may hold another file by the time the caller looks at
// the result.
std::optional<file_identity> identity_of(const std::wstring& path) {
  const unique_handle file = open_for_query(path);
  return file ? identity_of(file.get()) : std::nullopt;
}

bool is_transient(error_code cause) {
  return cause == ERROR_SHARING_VIOLATION || cause == ERROR_LOCK_VIOLATION ||
         cause == ERROR_ACCESS_DENIED || cause == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Any failure of the extended call leads to the older one, whose error is then what GetLastError()
// reports to outcome_of.
bool mark_for_deletion(HANDLE file) {
  DWORD flags = delete_with_posix_semantics;
  if (::SetFileInformationByHandle(file, disposition_info_ex, &flags, sizeof flags)) {
    return true;
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// The identity check and the deletion use one handle, so a file that takes the name between them
// is not touched. Each retry opens the name afresh and checks again. A missing file or a different
// identity ends the retries at once, as neither cause is transient.
bool remove_if_same(const std::wstring& path, const file_identity& identity) {
  return static_cast<bool>(retrying([&] {
    const unique_handle file =
        own(::CreateFileW(path.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
      return failure_of(step::move);
    }
    const outcome same = name_holds(identity_of(file.get()), identity);
    return same ? outcome_of(mark_for_deletion(file.get()), step::move) : same;
  }));
}

}  // namespace scramble::windows
