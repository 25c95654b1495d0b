// How fast this machine hands out fresh memory on huge pages, as a large file's block gets
// it: maps MIB mebibytes on huge pages, writes once to every page and prints the rate in GB/s.
//
// On a virtual machine that hands freed memory back to its host, the rate tells which memory
// a run gets: memory freed a moment ago, or memory the host must supply and clear again.
// Freeing its own memory at the end, this also leaves that much ready for the next run.
//
// Usage: huge_page_clearing MIB

#include <sys/mman.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: huge_page_clearing MIB\n", stderr);
    return EXIT_FAILURE;
  }
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  constexpr std::size_t page = 4096;
  const std::size_t size = std::stoul(argv[1]) << 20;
  void* block = nullptr;
  if (size == 0 || ::posix_memalign(&block, huge_page, size) != 0) {
    std::fputs("huge_page_clearing: cannot allocate\n", stderr);
    return EXIT_FAILURE;
  }
  ::madvise(block, size, MADV_HUGEPAGE);
  auto* const bytes = static_cast<volatile unsigned char*>(block);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < size; offset += page) {
    bytes[offset] = 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.2f\n", static_cast<double>(size) / elapsed.count() / 1e9);
  std::free(block);
  return EXIT_SUCCESS;
}
