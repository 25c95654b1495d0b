// Blocks for whole files, mapped so that filling them costs as few page faults as it can.

#include "posix/block.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>

namespace scramble {

void block_deleter::operator()(unsigned char* block) const noexcept {
  (void)::munmap(block, size);  // a mapping of our own, of its own size, always goes
}

namespace posix {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// From this size on, the block is mapped in whole huge pages, starting on one, and the kernel is
// asked to back it with them: one fault clears 2 MiB, where 4 KiB pages cost 512 faults or 512
// separate clearings, and that outweighs clearing up to 1 MiB more than the file needs. Below
// it, the block is mapped with all its 4 KiB pages already in place: the read would otherwise
// fault them in one at a time, and a fault costs more than the page's share of one call.
constexpr std::size_t huge_pages_from = std::size_t{1} << 20;

void* map_memory(std::size_t size, int flags) {
  void* memory =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

// `size`, a whole number of huge pages, cut out of a mapping one huge page larger so that it
// starts on one.
void* map_huge_pages(std::size_t size) {
  auto* const mapped = static_cast<unsigned char*>(map_memory(size + huge_page, 0));
  if (mapped == nullptr) {
    return nullptr;
  }
  const std::size_t before =
      (huge_page - reinterpret_cast<std::uintptr_t>(mapped) % huge_page) % huge_page;
  // Trimming pages of a mapping we just made cannot fail; were it to, they would only stay.
  if (before > 0) {
    (void)::munmap(mapped, before);
  }
  (void)::munmap(mapped + before + size, huge_page - before);
  // Only a hint: without huge pages the block works the same, only slower to fill.
  (void)::madvise(mapped + before, size, MADV_HUGEPAGE);
  return mapped + before;
}

}  // namespace

block_ptr allocate_block(std::int32_t length) {
  // A mapping cannot be empty.
  const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(length), 1);
  if (size >= huge_pages_from) {
    const std::size_t mapped = (size + huge_page - 1) / huge_page * huge_page;
    return block_ptr(static_cast<unsigned char*>(map_huge_pages(mapped)), block_deleter{mapped});
  }
  return block_ptr(static_cast<unsigned char*>(map_memory(size, MAP_POPULATE)),
                   block_deleter{size});
}

}  // namespace posix
}  // namespace scramble
