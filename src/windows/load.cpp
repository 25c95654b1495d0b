// The rest of what the run asks of Windows: the input loaded whole, and a message printed.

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
#include "windows/console.hpp"
#include "windows/files.hpp"
#include "windows/io.hpp"

namespace scramble {
namespace {

using windows::unique_handle;

// Others may go on using the file meanwhile, as with the C library's own fopen. One that
// someone holds open without sharing for a moment (a scanner) is waited for, as an output is.
unique_handle open_input(const std::wstring& name) {
  unique_handle input;
  // Whether it opened, the handle says; why not, nobody asks.
  (void)windows::retrying([&] {
    input =
        windows::own(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const outcome opened = windows::outcome_of(static_cast<bool>(input), step::open);
    // A denied access here is a directory or a file the user may not read, not a scanner.
    return opened.cause() == ERROR_ACCESS_DENIED ? outcome{step::open, ERROR_INVALID_ACCESS}
                                                 : opened;
  });
  return input;
}

// A character outside the Basic Multilingual Plane is two UTF-16 units, which the conversion
// below would show as two question marks: each such pair becomes one character that Shift_JIS
// lacks, so that it shows as one.
std::wstring one_unit_per_character(const wchar_t* path) {
  std::wstring units(path);
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    if (IS_HIGH_SURROGATE(units[i]) && IS_LOW_SURROGATE(units[i + 1])) {
      units.replace(i, 2, 1, L'\uFFFD');
    }
  }
  return units;
}

}  // namespace

void block_deleter::operator()(unsigned char* block) const noexcept {
  std::free(block);
}

// The run's first step: from here on, a console control event ends it as interrupted.
void prepare_process() {
  windows::install_console_handler();
}

// A name is looked at only where standard output is a file on a disk, and never where it may
// reach a pipe, which the run itself must be the first to open.
run_files files_at_start(const wchar_t* output_path) {
  run_files files;
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == INVALID_HANDLE_VALUE || output == nullptr ||
      ::GetFileType(output) != FILE_TYPE_DISK) {
    return files;
  }
  files.standard_output = windows::identity_of(output);
  if (files.standard_output) {
    const std::optional<std::wstring> name = windows::system_name(output_path);
    if (name && !windows::may_name_a_pipe(*name)) {
      files.output_named = windows::identity_of(*name);
    }
  }
  return files;
}

load_status load_file(const wchar_t* path, file_image& image, run_files& files) {
  const std::optional<std::wstring> name = windows::system_name(path);
  if (!name) {
    return load_status::cannot_open;
  }
  // A directory cannot be opened this way, so it counts as missing, as on other systems.
  const unique_handle input = open_input(*name);
  if (!input) {
    return load_status::cannot_open;
  }
  files.input = windows::identity_of(input.get());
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
  const std::span<unsigned char> buffer(block.get(), static_cast<std::size_t>(length));
  if (windows::read_fully(input.get(), buffer) != buffer.size() ||
      !windows::is_at_end(input.get())) {
    return load_status::short_read;
  }
  image.block = std::move(block);
  image.length = length;
  return load_status::loaded;
}

void print_message(const char* format, const wchar_t* path, const run_files& files) {
  if (files.standard_output_is_one()) {
    return;
  }
  // The message is Shift_JIS; the path joins it in the same code page, so that the line
  // stays one text. A character the code page lacks shows as '?'.
  constexpr UINT shift_jis = 932;
  // No best fit either: a look-alike letter would name another file.
  constexpr DWORD flags = WC_NO_BEST_FIT_CHARS;
  const std::wstring units = one_unit_per_character(path);
  const int size =
      ::WideCharToMultiByte(shift_jis, flags, units.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(size, 1)), '\0');
  if (::WideCharToMultiByte(shift_jis, flags, units.c_str(), -1, narrow.data(), size, nullptr,
                            nullptr) == 0) {
    narrow.assign(1, '\0');  // the message without the path rather than none
  }
  // Binary mode keeps the line feed a single byte, as stored.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)std::printf(format, narrow.c_str());
}

}  // namespace scramble
