// Throughput of the transform beside memcpy of the same size, the ceiling that an in-place
// pass over memory can hope to reach.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "scramble/transform.hpp"
#include "transform_paths.hpp"

namespace {

struct free_deleter {
  void operator()(unsigned char* block) const noexcept { std::free(block); }
};
using buffer = std::unique_ptr<unsigned char[], free_deleter>;

// Page-aligned, as the tool's own blocks are. From wherever malloc happens to place them, a
// source and a destination 16 bytes apart from alignment make memcpy on some CPUs (AMD Zen 3
// among them) many times slower, and the comparison would flatter the transform.
buffer page_aligned(std::size_t size, unsigned char fill) {
  constexpr std::size_t page = 4096;
  buffer block(
      static_cast<unsigned char*>(std::aligned_alloc(page, (size + page - 1) / page * page)));
  if (block) {
    std::memset(block.get(), fill, size);
  }
  return block;
}

void BM_transform(benchmark::State& state) {
  const buffer block = page_aligned(static_cast<std::size_t>(state.range(0)), 0x11);
  if (!block) {
    state.SkipWithError("cannot allocate");
    return;
  }
  for (auto _ : state) {
    scramble::transform_block(block.get(), static_cast<std::int32_t>(state.range(0)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const buffer source = page_aligned(size, 0x11);
  const buffer destination = page_aligned(size, 0x22);
  if (!source || !destination) {
    state.SkipWithError("cannot allocate");
    return;
  }
  for (auto _ : state) {
    std::memcpy(destination.get(), source.get(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Each implementation on its own, to see what the dispatch buys on this CPU.
void BM_transform_path(benchmark::State& state,
                       const scramble::detail::named_transform_path& path) {
  if (!path.supported()) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const buffer block = page_aligned(size, 0x11);
  if (!block) {
    state.SkipWithError("cannot allocate");
    return;
  }
  for (auto _ : state) {
    path.run(block.get(), size, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr std::int64_t in_cache = 128 << 10;
constexpr std::int64_t in_memory = 256 << 20;

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(4 << 10)->Arg(in_cache)->Arg(4 << 20)->Arg(in_memory);
}

BENCHMARK(BM_transform)->Apply(sizes);
BENCHMARK(BM_memcpy)->Apply(sizes);

const int registered_paths = [] {
  for (const auto& path : scramble::detail::transform_paths()) {
    benchmark::RegisterBenchmark((std::string("BM_transform_path/") + path.name).c_str(),
                                 BM_transform_path, path)
        ->Arg(in_cache)
        ->Arg(in_memory);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
