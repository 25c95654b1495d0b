// transform_block beside memcpy of the same size, in the same run, timed by the program itself
// so that it builds for any processor: Debian's Google Benchmark is this machine's only, and a
// cross build runs this under qemu. Prints a Markdown table of the medians.
//   transform_ratio [ROUNDS]   (default 21; each round times each size's two passes once)

#include <scramble/transform.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transform_paths.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds that `pass` takes, the fastest of enough repeats to take a few milliseconds, so that
// a small size is not lost in the clock's own cost.
template <typename pass_type>
double seconds_of(std::size_t repeats, pass_type pass) {
  const auto start = clock_type::now();
  for (std::size_t i = 0; i < repeats; ++i) {
    pass();
  }
  const std::chrono::duration<double> taken = clock_type::now() - start;
  return taken.count() / static_cast<double>(repeats);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  if (rounds < 1) {
    std::fputs("usage: transform_ratio [ROUNDS]\n", stderr);
    return 2;
  }
  // The path that transform_block takes here: the last of those that this processor runs.
  const char* path = "scalar";
  for (const auto& candidate : scramble::detail::transform_paths()) {
    if (candidate.supported()) {
      path = candidate.name;
    }
  }
  std::printf("| size | transform_block | memcpy | transform ÷ memcpy (%s) |\n|---|---|---|---|\n",
              path);
  for (const std::size_t size : {std::size_t{128} << 10, std::size_t{16} << 20}) {
    std::vector<unsigned char> block(size, 0x11);
    std::vector<unsigned char> destination(size, 0x22);
    const std::size_t repeats = std::max<std::size_t>(1, (std::size_t{8} << 20) / size);
    std::vector<double> transform_times;
    std::vector<double> memcpy_times;
    for (int round = 0; round < rounds; ++round) {
      transform_times.push_back(seconds_of(repeats, [&] {
        scramble::transform_block(block.data(), static_cast<std::int32_t>(size));
      }));
      memcpy_times.push_back(seconds_of(repeats, [&] {
        std::memcpy(destination.data(), block.data(), size);
        // Read back, so that the copy is not left out as unused.
        block[0] = static_cast<unsigned char>(block[0] ^ destination[size / 2]);
      }));
    }
    const double transform = median(transform_times);
    const double copy = median(memcpy_times);
    const auto rate = [&](double seconds) {
      return std::to_string(static_cast<long long>(static_cast<double>(size) / seconds / 1e6)) +
             " MB/s";
    };
    std::printf("| %zu KiB | %s | %s | %.2f× |\n", size >> 10, rate(transform).c_str(),
                rate(copy).c_str(), copy / transform);
  }
  return 0;
}
