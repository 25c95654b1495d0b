#pragma once

// The interchangeable implementations behind transform_block_at, exposed so that tests can
// hold each one against the portable loop.

#include <cstddef>
#include <cstdint>
#include <span>

namespace scramble::detail {

// Each takes the value that the first byte's offset contributes, transform_constant + offset.
using transform_path = void (*)(unsigned char* block, std::size_t length, std::uint8_t first_sum);

struct named_transform_path {
  const char* name;
  transform_path run;
  bool (*supported)();
};

// Every implementation built into this program, the portable loop first.
std::span<const named_transform_path> transform_paths();

}  // namespace scramble::detail
