#include "scramble/transform.hpp"

#include "transform_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace scramble::detail {

// Names a path in test output, rather than dumping its bytes.
void PrintTo(const named_transform_path& path, std::ostream* out) {
  *out << path.name;
}

}  // namespace scramble::detail

namespace {

using bytes = std::vector<unsigned char>;
constexpr unsigned char K = scramble::transform_constant;

// The cast wraps the count modulo 256, so counting from 0xF0 gives 0xFF at index 15 and 0x00 at
// index 16.
bytes counting_from(unsigned start, std::size_t count) {
  bytes result(count);
  for (std::size_t i = 0; i < count; ++i) {
    result[i] = static_cast<unsigned char>(start + i);
  }
  return result;
}

bytes repeated(int value, std::size_t count) {
  return bytes(count, static_cast<unsigned char>(value));
}

// Takes its block by value, so the caller's bytes stay available for comparison.
bytes transformed(bytes block) {
  scramble::transform_block(block.data(), static_cast<std::int32_t>(block.size()));
  return block;
}

struct transform_case {
  const char* name;
  bytes input;
  bytes expected;
};

TEST(TransformBlock, MapsEachByteByItsOffset) {
  // For the second row: 0x5A - 0x00 = 0x5A, 0x5B - 0x00 = 0x5B, and 0x5C - 0xFF wraps to 0x5D. In
  // the third, 0x5A - 0x0F = 0x4B where xor would give 0x55. A run rising by one cancels the
  // rising offset, which is why its result is flat.
  const transform_case cases[] = {
      {"empty block", {}, {}},
      {"the constant is fixed", {0x00, 0x00, 0xFF}, {0x5A, 0x5B, 0x5D}},
      {"subtracts from the constant rather than xor-ing", {0x0F, 0xA5}, {0x4B, 0xB6}},
      {"zeros count up from K and wrap after 255", repeated(0, 600), counting_from(K, 600)},
      {"a rising run becomes flat", {'a', 'b', 'c'}, repeated(K - 'a', 3)},
      {"a rising run across the wrap stays flat", counting_from(0xF0, 600),
       repeated(K - 0xF0, 600)},
      {"equal neighbours rise by one and repeat every 256", repeated(0x33, 513),
       counting_from(K - 0x33, 513)},
  };
  for (const transform_case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(transformed(row.input), row.expected);
  }
}

// Byte b at offset p becomes K + p - b, written out here rather than taken from the sources.
bytes by_the_formula(const bytes& input, std::size_t first_offset = 0) {
  bytes result(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    result[i] = static_cast<unsigned char>(K + first_offset + i - input[i]);
  }
  return result;
}

// The lengths where a vector loop's turns begin and end (widths of 16 and 32 bytes) and where
// the offsets wrap; each loop's head and tail are taken alone and together.
constexpr std::size_t edge_lengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 255, 256, 257};

TEST(TransformBlock, GivesTheFormulaAtEveryLengthAroundTheLoopsWidths) {
  std::mt19937 random(11);
  for (const std::size_t length : edge_lengths) {
    SCOPED_TRACE(length);
    bytes input(length);
    for (unsigned char& byte : input) {
      byte = static_cast<unsigned char>(random());
    }
    EXPECT_EQ(transformed(input), by_the_formula(input));
  }
}

TEST(TransformBlock, NonPositiveLengthLeavesTheBlockUntouched) {
  // Converted to an unsigned size, a negative length would become enormous, so these values show
  // that the sign is checked first.
  for (const std::int32_t length : {0, -1, -256, INT32_MIN}) {
    SCOPED_TRACE(length);
    bytes block = counting_from(0, 64);
    scramble::transform_block(block.data(), length);
    EXPECT_EQ(block, counting_from(0, 64));
  }
}

TEST(TransformBlock, TouchesOnlyTheGivenLength) {
  // Lengths just below, at and just above 16, 32 and 64, where a loop that works in wide steps
  // hands over to its tail. The 64 bytes after the block reveal a write past its end.
  for (const std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 300u}) {
    SCOPED_TRACE(length);
    bytes block = repeated(0xEE, length + 64);
    scramble::transform_block(block.data(), static_cast<std::int32_t>(length));
    EXPECT_EQ(bytes(block.begin() + static_cast<std::ptrdiff_t>(length), block.end()),
              repeated(0xEE, 64));
  }
}

// Applying the rule twice cancels out: K + i - (K + i - x) = x. Both calls must therefore number
// the offsets from the same start.
TEST(TransformBlock, TwiceRestoresAnyBlock) {
  std::mt19937 random(42);
  for (const std::size_t length : {1u, 2u, 7u, 31u, 33u, 255u, 256u, 257u, 4095u, 65537u}) {
    for (const std::size_t start : {0u, 1u, 3u}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", start " + std::to_string(start));
      bytes storage(start + length);
      for (unsigned char& byte : storage) {
        byte = static_cast<unsigned char>(random());
      }
      // The whole storage is kept, so bytes ahead of `start` are checked as well.
      const bytes original = storage;
      const auto n = static_cast<std::int32_t>(length);
      scramble::transform_block(storage.data() + start, n);
      scramble::transform_block(storage.data() + start, n);
      EXPECT_EQ(storage, original);
    }
  }
}

bytes random_bytes(std::size_t length, std::mt19937& random) {
  bytes block(length);
  for (unsigned char& byte : block) {
    byte = static_cast<unsigned char>(random());
  }
  return block;
}

using scramble::detail::named_transform_path;

class TransformPath : public testing::TestWithParam<named_transform_path> {};

TEST_P(TransformPath, MatchesTheScalarLoop) {
  const named_transform_path& path = GetParam();
  // Running instructions that the processor lacks would kill the test process, so support is
  // checked before the path is called.
  if (!path.supported()) {
    GTEST_SKIP() << "this CPU lacks " << path.name;
  }
  const named_transform_path& scalar = scramble::detail::transform_paths().front();
  // The reference must be the first entry; the suite below also relies on this when it leaves that
  // entry out with subspan(1).
  ASSERT_STREQ(scalar.name, "scalar");
  std::mt19937 random(1);
  // The largest start and length reach 63 + 4096 = 4159 of these 4160 bytes, so at least one byte
  // always follows the block.
  const bytes source = random_bytes(4096 + 64, random);
  // Lengths 0 to 320, the last being 256 + 64, with three longer ones added below.
  std::vector<std::size_t> lengths(321);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {1000, 4095, 4096});
  // Every start within a cache line, so that the block meets every alignment; every length
  // through a few turns of the widest loop, and past a period of 256, so that every way into
  // and out of the vector loops is taken; the bytes around the block must stay as they were.
  for (std::size_t start = 0; start < 64; ++start) {
    for (const std::size_t length : lengths) {
      for (const std::uint8_t first_sum : {std::uint8_t{0}, K, std::uint8_t{0xF9}}) {
        bytes expected = source;
        bytes actual = source;
        scalar.run(expected.data() + start, length, first_sum);
        path.run(actual.data() + start, length, first_sum);
        ASSERT_EQ(actual, expected)
            << "start " << start << ", length " << length << ", first sum " << int{first_sum};
      }
    }
  }
}

// Every path, the portable loop too, against the formula itself at the lengths where loops
// begin and end, from every start within a cache line, with the bytes around left alone.
class EachTransformPath : public testing::TestWithParam<named_transform_path> {};

TEST_P(EachTransformPath, GivesTheFormulaAtEveryLengthAroundItsWidths) {
  const named_transform_path& path = GetParam();
  if (!path.supported()) {
    GTEST_SKIP() << "this CPU lacks " << path.name;
  }
  std::mt19937 random(2);
  const bytes source = random_bytes(257 + 2 * 64, random);
  for (std::size_t start = 0; start < 64; ++start) {
    for (const std::size_t length : edge_lengths) {
      for (const std::size_t first_offset : {std::size_t{0}, std::size_t{1}, std::size_t{255}}) {
        bytes actual = source;
        path.run(actual.data() + 64 + start, length, static_cast<std::uint8_t>(K + first_offset));
        bytes expected = source;
        const auto from = expected.begin() + static_cast<std::ptrdiff_t>(64 + start);
        const bytes middle =
            by_the_formula(bytes(from, from + static_cast<std::ptrdiff_t>(length)), first_offset);
        std::copy(middle.begin(), middle.end(), from);
        ASSERT_EQ(actual, expected)
            << "start " << start << ", length " << length << ", first offset " << first_offset;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, EachTransformPath,
                         testing::ValuesIn(scramble::detail::transform_paths()),
                         [](const testing::TestParamInfo<named_transform_path>& instance) {
                           return std::string(instance.param.name);
                         });

// Each path that this build holds besides the scalar loop, named after it; one that this CPU
// lacks shows as skipped. A build for a processor without vector paths (32-bit ARM, RISC-V,
// IBM Z) holds none, and runs the scalar loop alone.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TransformPath);
INSTANTIATE_TEST_SUITE_P(EveryPath, TransformPath,
                         testing::ValuesIn(scramble::detail::transform_paths().subspan(1)),
                         [](const testing::TestParamInfo<named_transform_path>& instance) {
                           return std::string(instance.param.name);
                         });

// Which paths this processor runs, as the compiler's runtime finds them: a path that the
// program misses shows above only as skipped, while the program runs a slower one.
TEST(TransformPaths, EachIsChosenWhereTheProcessorRunsIt) {
  struct reference {
    std::string name;
    bool supported;
  };
  const std::vector<reference> references = {
#if defined(__x86_64__) || defined(__i386__)
    {"sse2", __builtin_cpu_supports("sse2") != 0},
    {"avx2", __builtin_cpu_supports("avx2") != 0},
#elif defined(__aarch64__)
    // Linux requires Advanced SIMD of every 64-bit ARM processor.
    {"neon", true},
#endif
  };
  for (const named_transform_path& path : scramble::detail::transform_paths().subspan(1)) {
    SCOPED_TRACE(path.name);
    const auto known = std::find_if(references.begin(), references.end(),
                                    [&](const reference& r) { return r.name == path.name; });
    // A path without a reference entry fails here, so a newly added one cannot go unchecked.
    ASSERT_NE(known, references.end()) << "nothing to hold this path's detection against";
    EXPECT_EQ(path.supported(), known->supported);
  }
}

TEST(TransformBlockAt, PiecesGiveTheWholeBlockResult) {
  std::mt19937 random(3);
  const bytes original = random_bytes(10000, random);
  const bytes whole = transformed(original);
  for (const std::size_t piece : {1u, 7u, 31u, 33u, 255u, 256u, 1000u, 4099u}) {
    SCOPED_TRACE(piece);
    bytes chunked = original;
    // Each piece is told its offset in the whole: with pieces of 7, the second call starts at 7
    // and its first byte is subtracted from K + 7. The last piece may be shorter, such as 1802
    // bytes after two of 4099.
    for (std::size_t offset = 0; offset < chunked.size(); offset += piece) {
      const std::size_t length = std::min(piece, chunked.size() - offset);
      scramble::transform_block_at(chunked.data() + offset, length, offset);
    }
    EXPECT_EQ(chunked, whole);
  }
}

TEST(TransformBlockAt, OnlyTheOffsetsLowEightBitsCount) {
  std::mt19937 random(5);
  const bytes original = random_bytes(300, random);
  // All are multiples of 256, so each must act like offset 0. The last is 2^64 - 256, which makes
  // the 300 bytes run past the end of the 64-bit range.
  for (const std::uint64_t offset : {std::uint64_t{256}, std::uint64_t{1} << 32,
                                     (std::uint64_t{1} << 40) + 256, ~std::uint64_t{0} - 255}) {
    SCOPED_TRACE(offset);
    bytes block = original;
    scramble::transform_block_at(block.data(), block.size(), offset);
    EXPECT_EQ(block, transformed(original));
  }
}

}  // namespace
