// What the check that the input has ended costs a run: one more read, at the end of the file,
// that finds nothing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

void BM_read_at_end(benchmark::State& state) {
  std::FILE* const file = std::tmpfile();
  if (file == nullptr) {
    state.SkipWithError("cannot create a temporary file");
    return;
  }
  const std::vector<unsigned char> content(4096, 0x11);
  if (std::fwrite(content.data(), 1, content.size(), file) != content.size() ||
      std::fflush(file) != 0) {
    state.SkipWithError("cannot write the temporary file");  // and the loop runs no iteration
  }
  unsigned char byte = 0;
  for (auto _ : state) {
    if (::read(fileno(file), &byte, 1) != 0) {
      state.SkipWithError("the read did not find the end");
      break;
    }
  }
  std::fclose(file);
}

BENCHMARK(BM_read_at_end);

}  // namespace

BENCHMARK_MAIN();
