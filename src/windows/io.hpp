#pragma once

// Reading and writing a whole span through a handle, in pieces that ReadFile and WriteFile
// accept, and the other calls that write a file: its length, its basic information.

#include <windows.h>

#include <cstdint>
#include <span>

#include "outcomes.hpp"

namespace scramble::windows {

// Returns how many bytes were read before the end of the file or an error.
std::size_t read_fully(HANDLE file, std::span<unsigned char> buffer);

// A file whose content outgrew its measured length, or that cannot say where it ends, is not
// taken as read: its bytes past the length would be dropped without a word.
bool is_at_end(HANDLE file);

// A write that the system reports done with nothing written fails with no cause: none was given.
outcome write_fully(HANDLE file, std::span<const unsigned char> content);

// Writes `content` from `offset` on, leaving the file position after it.
bool write_at(HANDLE file, std::span<const unsigned char> content, std::uint64_t offset);

// Cuts or extends the file to `length` bytes.
bool set_length(HANDLE file, std::uint64_t length);

// Brings what was written through the handle to the disk.
bool flush(HANDLE file);

}  // namespace scramble::windows
