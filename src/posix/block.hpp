#pragma once

// Blocks of memory for whole files: the input's image, and the old bytes an undo puts back.

#include <cstdint>

#include "file_system.hpp"

namespace scramble::posix {

// A block of `length` bytes (0 gives a usable, empty one), or an empty pointer when the
// memory cannot be had.
block_ptr allocate_block(std::int32_t length);

}  // namespace scramble::posix
