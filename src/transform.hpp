#pragma once

#include <cstdint>

namespace scramble {

// Added to every byte's offset before the byte is subtracted from it. Changing it makes
// files scrambled by one build unreadable to another.
inline constexpr std::uint8_t transform_constant = 0x5A;

// Replaces every byte b at offset p by (transform_constant + p - b) mod 256, in place.
// The rule is its own inverse: a second call restores the block. A length of zero or
// less leaves the block untouched.
void transform_block(unsigned char* block, std::int32_t length);

}  // namespace scramble
