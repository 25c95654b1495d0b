// The fourth way of writing an output on Windows: where no identical new file can take its
// place, the file is rewritten where it is, with an undo that puts back its old bytes, its
// length and its attributes if the rewrite fails.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "windows/console.hpp"
#include "windows/io.hpp"
#include "windows/output_calls.hpp"
#include "write_output.hpp"

namespace scramble {
namespace {

using windows::unique_handle;

struct old_content {
  std::unique_ptr<unsigned char, decltype(&std::free)> block{nullptr, &std::free};
  std::size_t length = 0;
};

// The old bytes, read back from the very file that the output's handle holds, through a
// second handle on it: a file that has meanwhile taken the output's name never lends its
// bytes. A file that cannot be read this way (one that may be written but not read) is not
// rewritten, since its bytes could not be put back.
std::optional<old_content> read_old_content(HANDLE file) {
  const unique_handle reader =
      windows::own(::ReOpenFile(file, GENERIC_READ, windows::share_all, 0));
  LARGE_INTEGER size;
  if (!reader || !::GetFileSizeEx(reader.get(), &size) || size.QuadPart > INT32_MAX) {
    return std::nullopt;
  }
  old_content old;
  old.length = static_cast<std::size_t>(size.QuadPart);
  // malloc(0) may return a null pointer, which would read as a failed allocation.
  old.block.reset(static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(old.length, 1))));
  if (!old.block ||
      windows::read_fully(reader.get(), {old.block.get(), old.length}) != old.length ||
      !windows::is_at_end(reader.get())) {
    return std::nullopt;
  }
  return old;
}

// The old bytes, the old length, and the attributes and times as they were.
bool put_back(HANDLE file, const old_content& old, FILE_BASIC_INFO basic_info,
              const windows::write_call& write) {
  return write(file, {old.block.get(), old.length}, 0) && windows::set_length(file, old.length) &&
         ::SetFileInformationByHandle(file, FileBasicInfo, &basic_info, sizeof basic_info) &&
         ::FlushFileBuffers(file);
}

}  // namespace

// Not atomic, so a console control event waits until it is done, or undone. Once the new
// bytes are flushed, the run has succeeded.
bool rewrite_in_place(output& output, std::span<const unsigned char> content,
                      const windows::output_calls& calls) {
  const windows::write_call& write = calls.write;
  const std::optional<old_content> old = read_old_content(output.handle());
  if (!old) {
    return false;
  }
  const windows::console_lock lock;
  if (write(output.handle(), content, 0) && windows::set_length(output.handle(), content.size()) &&
      ::FlushFileBuffers(output.handle())) {
    windows::mark_run_succeeded();
    return true;
  }
  // All of it, as the new length may have cut it short already. A step of the undo that fails
  // is tried again for about a second: the old bytes must go back if they can.
  constexpr int undo_attempts = 20;
  constexpr DWORD undo_delay_ms = 50;
  for (int attempt = 0; attempt < undo_attempts; ++attempt) {
    if (put_back(output.handle(), *old, output.basic_info(), write)) {
      break;
    }
    ::Sleep(undo_delay_ms);
  }
  return false;
}

bool rewrite_in_place(output& output, std::span<const unsigned char> content) {
  return rewrite_in_place(output, content, windows::output_calls{});
}

}  // namespace scramble
