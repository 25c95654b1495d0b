#include "scramble/transform.hpp"

#include "transform_paths.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#define SCRAMBLE_X86_VECTORS 1
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#define SCRAMBLE_NEON_VECTORS 1
#include <arm_neon.h>
#include <sys/auxv.h>
#endif

namespace scramble {
namespace {

void transform_scalar(unsigned char* block, std::size_t length, std::uint8_t first_sum) {
  for (std::size_t offset = 0; offset < length; ++offset) {
    block[offset] = static_cast<unsigned char>(first_sum + offset - block[offset]);
  }
}

bool always_supported() {
  return true;
}

#ifdef SCRAMBLE_X86_VECTORS

// The vector loops keep K + p for a whole register of offsets and advance it by the register
// width; the sums wrap at 256 exactly as the offsets' low eight bits do.

__attribute__((target("sse2"))) void transform_sse2(unsigned char* block, std::size_t length,
                                                    std::uint8_t first_sum) {
  constexpr std::size_t width = sizeof(__m128i);
  const __m128i step = _mm_set1_epi8(static_cast<char>(width));
  __m128i sums = _mm_add_epi8(_mm_set1_epi8(static_cast<char>(first_sum)),
                              _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  std::size_t offset = 0;
  for (; offset + width <= length; offset += width) {
    auto* lane = reinterpret_cast<__m128i*>(block + offset);
    _mm_storeu_si128(lane, _mm_sub_epi8(sums, _mm_loadu_si128(lane)));
    sums = _mm_add_epi8(sums, step);
  }
  transform_scalar(block + offset, length - offset, static_cast<std::uint8_t>(first_sum + offset));
}

// Transforms the 32 aligned bytes at `at` and returns the sums for the 32 bytes after them.
__attribute__((target("avx2"))) inline __m256i transform_avx2_lane(unsigned char* at,
                                                                   __m256i sums) {
  auto* lane = reinterpret_cast<__m256i*>(at);
  _mm256_store_si256(lane, _mm256_sub_epi8(sums, _mm256_load_si256(lane)));
  return _mm256_add_epi8(sums, _mm256_set1_epi8(static_cast<char>(sizeof(__m256i))));
}

__attribute__((target("avx2"))) void transform_avx2(unsigned char* block, std::size_t length,
                                                    std::uint8_t first_sum) {
  constexpr std::size_t width = sizeof(__m256i);
  // Accesses that straddle two cache lines halve the speed on data in cache, so the lanes
  // start where the block reaches a register-aligned address.
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(block) % width;
  std::size_t offset = std::min(length, misalignment == 0 ? 0 : width - misalignment);
  transform_sse2(block, offset, first_sum);
  __m256i sums =
      _mm256_add_epi8(_mm256_set1_epi8(static_cast<char>(first_sum + offset)),
                      _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                       18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
  // Four registers a turn keep the loop's own bookkeeping from slowing the loads and stores
  // on data in cache.
  for (; offset + 4 * width <= length; offset += 4 * width) {
    sums = transform_avx2_lane(block + offset, sums);
    sums = transform_avx2_lane(block + offset + width, sums);
    sums = transform_avx2_lane(block + offset + 2 * width, sums);
    sums = transform_avx2_lane(block + offset + 3 * width, sums);
  }
  for (; offset + width <= length; offset += width) {
    sums = transform_avx2_lane(block + offset, sums);
  }
  transform_sse2(block + offset, length - offset, static_cast<std::uint8_t>(first_sum + offset));
}

// What the processor runs, asked of it once. The compiler's runtime could tell too, but a static
// program against musl is linked without the part that does.
struct x86_features {
  bool sse2 = false;
  bool avx2 = false;
};

__attribute__((target("xsave"))) std::uint64_t saved_register_state() {
  return _xgetbv(0);
}

x86_features ask_processor() {
  x86_features found;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return found;
  }
  found.sse2 = (edx & bit_SSE2) != 0;
  // AVX instructions fault unless the system has enabled XSAVE and saves the SSE and AVX
  // registers (bits 1 and 2 of XCR0) when it switches threads.
  constexpr std::uint64_t sse_and_avx_state = 0b110;
  const bool avx_state_saved =
      (ecx & bit_OSXSAVE) != 0 && (saved_register_state() & sse_and_avx_state) == sse_and_avx_state;
  found.avx2 = avx_state_saved && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 &&
               (ebx & bit_AVX2) != 0;
  return found;
}

const x86_features& processor() {
  static const x86_features features = ask_processor();
  return features;
}

bool has_sse2() {
  return processor().sse2;
}
bool has_avx2() {
  return processor().avx2;
}

#endif

#ifdef SCRAMBLE_NEON_VECTORS

void transform_neon(unsigned char* block, std::size_t length, std::uint8_t first_sum) {
  constexpr std::size_t width = sizeof(uint8x16_t);
  constexpr std::uint8_t lane_offsets[width] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                8, 9, 10, 11, 12, 13, 14, 15};
  const uint8x16_t step = vdupq_n_u8(width);
  uint8x16_t sums = vaddq_u8(vdupq_n_u8(first_sum), vld1q_u8(lane_offsets));
  std::size_t offset = 0;
  for (; offset + width <= length; offset += width) {
    vst1q_u8(block + offset, vsubq_u8(sums, vld1q_u8(block + offset)));
    sums = vaddq_u8(sums, step);
  }
  transform_scalar(block + offset, length - offset, static_cast<std::uint8_t>(first_sum + offset));
}

// Advanced SIMD belongs to the base architecture that Linux requires of 64-bit ARM; asking the
// kernel all the same chooses this path as the others are chosen.
bool has_neon() {
  return (::getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
}

#endif

// Fastest last.
constexpr detail::named_transform_path paths[] = {
    {"scalar", transform_scalar, always_supported},
#ifdef SCRAMBLE_X86_VECTORS
    {"sse2", transform_sse2, has_sse2},
    {"avx2", transform_avx2, has_avx2},
#endif
#ifdef SCRAMBLE_NEON_VECTORS
    {"neon", transform_neon, has_neon},
#endif
};

}  // namespace

std::span<const detail::named_transform_path> detail::transform_paths() {
  return paths;
}

void transform_block_at(unsigned char* block, std::size_t length, std::uint64_t offset) {
  const auto first_sum = static_cast<std::uint8_t>(transform_constant + offset);
  for (auto path = std::rbegin(paths); path != std::rend(paths); ++path) {
    if (path->supported()) {
      path->run(block, length, first_sum);
      return;
    }
  }
}

void transform_block(unsigned char* block, std::int32_t length) {
  if (length > 0) {
    transform_block_at(block, static_cast<std::size_t>(length), 0);
  }
}

}  // namespace scramble
