#pragma once

// What tells one file from every other, whatever names it has or takes: no rename changes it.

#include <array>
#include <cstdint>

namespace scramble {

// A file's volume and number within it: its device and inode on POSIX, its volume's serial
// number and its file ID on Windows.
struct file_identity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> number{};
  bool operator==(const file_identity&) const = default;
};

}  // namespace scramble
