#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "file_system.hpp"
#include "windows/files.hpp"

namespace scramble {
namespace {

using windows::own;
using windows::unique_handle;

// ReadFile and WriteFile count in DWORDs; a gigabyte a call stays well inside that.
constexpr DWORD max_transfer = DWORD{1} << 30;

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

// Every name goes through GetFullPathNameW: the long form needs a full path, and Wine 8's
// ReplaceFileW fails with ERROR_DIRECTORY for a bare relative name such as a.txt.
std::optional<std::wstring> system_name(const wchar_t* argument) {
  const DWORD size = ::GetFullPathNameW(argument, 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD length = size == 0 ? 0 : ::GetFullPathNameW(argument, size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return std::nullopt;
  }
  full.resize(length);
  return windows::system_path(full);
}

// NUL, CON and the like: there is nothing to replace. This comes first because Wine 8's
// GetFileAttributesW fails for \\.\NUL (ERROR_BAD_DEV_TYPE).
bool is_device(const std::wstring& path) {
  const unique_handle file = windows::open_for_query(path);
  return file && ::GetFileType(file.get()) != FILE_TYPE_DISK;
}

// The directory part of `path`, with its trailing separator, or "" for the current directory.
std::wstring directory_of(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/:");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

bool write_directly(const std::wstring& path, std::span<const unsigned char> content) {
  unique_handle output =
      own(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return output && write_fully(output.get(), content) && close(output);
}

}  // namespace

void block_deleter::operator()(unsigned char* block) const noexcept {
  std::free(block);
}

load_status load_file(const wchar_t* path, file_image& image) {
  const std::optional<std::wstring> name = system_name(path);
  if (!name) {
    return load_status::cannot_open;
  }
  // A directory cannot be opened this way, so it counts as missing, as on other systems.
  // Others may go on using the file meanwhile, as with the C library's own fopen.
  const unique_handle input =
      own(::CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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
  block_ptr block(static_cast<unsigned char*>(
      std::malloc(std::max<std::size_t>(static_cast<std::size_t>(length), 1))));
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

bool replace_file(const wchar_t* output_path, std::span<const unsigned char> content) {
  const std::optional<std::wstring> output = system_name(output_path);
  if (!output) {
    return false;
  }
  if (is_device(*output)) {
    return write_directly(*output, content);
  }
  const DWORD attributes = ::GetFileAttributesW(output->c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;
  }
  if (!exists && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return false;
  }
  windows::temporary_file temporary(directory_of(*output));
  if (!temporary || !write_fully(temporary.get(), content)) {
    return false;
  }
  // The new content must be on disk before it replaces the old.
  if (exists && !::FlushFileBuffers(temporary.get())) {
    return false;
  }
  return temporary.close() && temporary.commit(*output, exists);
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
