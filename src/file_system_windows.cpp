#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>

#include "file_system.hpp"

namespace scramble {
namespace {

// ReadFile and WriteFile count in DWORDs; a gigabyte a call stays well inside that.
constexpr DWORD max_transfer = DWORD{1} << 30;

// Scanners and indexers open new files for a moment; a replace that meets one waits for it.
constexpr int sharing_retries = 20;
constexpr DWORD sharing_retry_delay_ms = 50;

constexpr int temporary_name_attempts = 100;

struct handle_closer {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

unique_handle own(HANDLE handle) {
  return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Closes now, for callers that must know whether the last data reached the file.
bool close(unique_handle& handle) {
  return ::CloseHandle(handle.release()) != 0;
}

std::size_t read_fully(HANDLE file, unsigned char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    DWORD count = 0;
    const auto request = static_cast<DWORD>(std::min<std::size_t>(length - done, max_transfer));
    if (!::ReadFile(file, buffer + done, request, &count, nullptr) || count == 0) {
      break;
    }
    done += count;
  }
  return done;
}

bool write_fully(HANDLE file, std::span<const unsigned char> content) {
  while (!content.empty()) {
    DWORD count = 0;
    const auto request = static_cast<DWORD>(std::min<std::size_t>(content.size(), max_transfer));
    if (!::WriteFile(file, content.data(), request, &count, nullptr) || count == 0) {
      return false;
    }
    content = content.subspan(count);
  }
  return true;
}

// Opens a file only to ask about it, without keeping anyone else from using it.
unique_handle open_for_query(const wchar_t* path) {
  return own(::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool is_same_file(const wchar_t* first, const wchar_t* second) {
  const unique_handle a = open_for_query(first);
  const unique_handle b = open_for_query(second);
  BY_HANDLE_FILE_INFORMATION info_a;
  BY_HANDLE_FILE_INFORMATION info_b;
  return a && b && ::GetFileInformationByHandle(a.get(), &info_a) &&
         ::GetFileInformationByHandle(b.get(), &info_b) &&
         info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber &&
         info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
         info_a.nFileIndexLow == info_b.nFileIndexLow;
}

// NUL, CON and the like: there is nothing to replace, and they have no attributes to ask for.
bool is_device(const wchar_t* path) {
  const unique_handle file = open_for_query(path);
  return file && ::GetFileType(file.get()) != FILE_TYPE_DISK;
}

// The directory part of `path`, with its trailing separator, or "" for the current directory.
std::wstring directory_of(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/:");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// A new file beside the target that receives the content and then takes the target's place.
// Until `commit` succeeds, destroying it removes the file.
class temporary_file {
 public:
  explicit temporary_file(const std::wstring& directory) {
    for (int attempt = 0; attempt < temporary_name_attempts && !handle_; ++attempt) {
      wchar_t name[32];
      std::swprintf(name, std::size(name), L".scrmb%08lX%02X", ::GetCurrentProcessId(), attempt);
      path_ = directory + name;
      handle_ = own(::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!handle_ && ::GetLastError() != ERROR_FILE_EXISTS) {
        break;
      }
    }
    created_ = static_cast<bool>(handle_);
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;
  ~temporary_file() {
    if (created_ && !committed_) {
      handle_.reset();
      ::DeleteFileW(path_.c_str());
    }
  }

  explicit operator bool() const noexcept { return created_; }
  HANDLE get() const noexcept { return handle_.get(); }
  bool close() { return scramble::close(handle_); }

  // ReplaceFileW keeps the target's attributes and ACLs; it needs a target to replace.
  bool commit(const wchar_t* target, bool target_exists) {
    for (int attempt = 0; attempt <= sharing_retries; ++attempt) {
      if (move_to(target, target_exists)) {
        committed_ = true;
        return true;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
        return false;
      }
      ::Sleep(sharing_retry_delay_ms);
    }
    return false;
  }

 private:
  bool move_to(const wchar_t* target, bool target_exists) const {
    if (!target_exists) {
      return ::MoveFileExW(path_.c_str(), target,
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    // Some implementations of ReplaceFileW leave a stray file behind when the target is held
    // open, so a target that cannot be deleted now is not handed to it.
    if (!own(::CreateFileW(target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr))) {
      return false;
    }
    return ::ReplaceFileW(target, path_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                          nullptr);
  }

  std::wstring path_;
  unique_handle handle_;
  bool created_ = false;
  bool committed_ = false;
};

bool write_directly(const wchar_t* path, std::span<const unsigned char> content) {
  unique_handle output = own(::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return output && write_fully(output.get(), content) && close(output);
}

// Some implementations of ReplaceFileW cannot work out the directory of a bare file name.
std::optional<std::wstring> full_path(const wchar_t* path) {
  const DWORD size = ::GetFullPathNameW(path, 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD length = size == 0 ? 0 : ::GetFullPathNameW(path, size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return std::nullopt;
  }
  full.resize(length);
  return full;
}

}  // namespace

void block_deleter::operator()(unsigned char* block) const noexcept {
  std::free(block);
}

load_status load_file(const wchar_t* path, file_image& image) {
  // A directory cannot be opened this way, so it counts as missing, as on other systems.
  // Others may go on using the file meanwhile, as with the C library's own fopen.
  const unique_handle input =
      own(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input) {
    return load_status::cannot_open;
  }
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(input.get(), &size) || size.QuadPart > INT32_MAX) {
    return load_status::cannot_hold;
  }
  const auto length = static_cast<std::int32_t>(size.QuadPart);
  // malloc(0) may return a null pointer, which would read as a failed allocation.
  block_ptr block(static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(length, 1))));
  if (!block) {
    return load_status::cannot_hold;
  }
  if (read_fully(input.get(), block.get(), static_cast<std::size_t>(length)) !=
      static_cast<std::size_t>(length)) {
    return load_status::short_read;
  }
  image.block = std::move(block);
  image.length = length;
  return load_status::loaded;
}

bool replace_file(const wchar_t* input_path, const wchar_t* output_argument,
                  std::span<const unsigned char> content) {
  const std::optional<std::wstring> full_output = full_path(output_argument);
  if (!full_output) {
    return false;
  }
  const wchar_t* output_path = full_output->c_str();
  if (is_device(output_path)) {
    return write_directly(output_path, content);
  }
  const DWORD attributes = ::GetFileAttributesW(output_path);
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;
  }
  if (!exists && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return false;
  }
  const bool in_place = exists && is_same_file(input_path, output_path);
  temporary_file temporary(directory_of(output_path));
  if (!temporary || !write_fully(temporary.get(), content)) {
    return false;
  }
  // In place, the new content must be on disk before it replaces the only copy.
  if (in_place && !::FlushFileBuffers(temporary.get())) {
    return false;
  }
  return temporary.close() && temporary.commit(output_path, exists);
}

void print_message(const char* format, const wchar_t* path) {
  // The message is Shift_JIS; the path joins it in the same code page, so that the line
  // stays one text. A character the code page lacks shows as '?'.
  constexpr UINT shift_jis = 932;
  // No best fit either: a look-alike letter would name another file.
  constexpr DWORD flags = WC_NO_BEST_FIT_CHARS;
  const int size = ::WideCharToMultiByte(shift_jis, flags, path, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(size, 1)), '\0');
  ::WideCharToMultiByte(shift_jis, flags, path, -1, narrow.data(), size, nullptr, nullptr);
  // Binary mode keeps the line feed a single byte, as stored.
  _setmode(_fileno(stdout), _O_BINARY);
  std::printf(format, narrow.c_str());
}

}  // namespace scramble
