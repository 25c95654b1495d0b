#pragma once

#include <cstddef>
#include <cstdint>

namespace scramble {

// Added to every byte's offset before the byte is subtracted from it. Changing it makes
// files scrambled by one build unreadable to another.
inline constexpr std::uint8_t transform_constant = 0x5A;

// Replaces every byte b at offset p by (transform_constant + p - b) mod 256, in place.
// The rule is its own inverse: a second call restores the block. A length of zero or
// less leaves the block untouched.
void transform_block(unsigned char* block, std::int32_t length);

// The same rule for a piece of a larger file that starts at `offset` in it, so that a file
// transformed piece by piece gets exactly the bytes of one whole-file call.
void transform_block_at(unsigned char* block, std::size_t length, std::uint64_t offset);

}  // namespace scramble
