// Throughput of the transform beside memcpy of the same size, the ceiling that an in-place
// pass over memory can hope to reach.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "scramble/transform.hpp"
#include "transform_paths.hpp"

namespace {

void BM_transform(benchmark::State& state) {
  std::vector<unsigned char> block(static_cast<std::size_t>(state.range(0)), 0x11);
  for (auto _ : state) {
    scramble::transform_block(block.data(), static_cast<std::int32_t>(block.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> source(size, 0x11);
  std::vector<unsigned char> destination(size, 0x22);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), size);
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
  std::vector<unsigned char> block(static_cast<std::size_t>(state.range(0)), 0x11);
  for (auto _ : state) {
    path.run(block.data(), block.size(), 0);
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
