#include "transform.hpp"

namespace scramble {

void transform_block(unsigned char* block, std::int32_t length) {
  for (std::int32_t offset = 0; offset < length; ++offset) {
    const auto position = static_cast<std::uint8_t>(offset);
    block[offset] = static_cast<unsigned char>(transform_constant + position - block[offset]);
  }
}

}  // namespace scramble
