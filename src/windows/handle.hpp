#pragma once

// What the program keeps of a file that it holds open: the handle, closed with its owner, and
// the file's identity, which tells it from any file that later takes its name.

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>

namespace scramble::windows {

struct handle_closer {
  void operator()(HANDLE handle) const noexcept { (void)::CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

// An open file's volume and number within it.
struct file_identity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> number{};
  bool operator==(const file_identity&) const = default;
};

}  // namespace scramble::windows
