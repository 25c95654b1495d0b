#pragma once

// The log of a disk's writes that the virtual machine's block layer keeps: a superblock, then
// for each request one sector that describes it (where, how many sectors, which kind), followed
// by its data. Everything is little-endian and counted in the log's own sector size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace power_cut {

inline constexpr std::uint64_t log_magic = 0x6a736677736872;
inline constexpr std::uint64_t log_version = 1;

enum entry_flag : std::uint64_t {
  flush_flag = 1 << 0,
  fua_flag = 1 << 1,
  discard_flag = 1 << 2,
  mark_flag = 1 << 3,
};

struct log_entry {
  std::uint64_t sector = 0;
  std::uint64_t sectors = 0;
  std::uint64_t flags = 0;
  // Where its data begins in the log, in bytes; a discard and a flush have none.
  std::size_t data_offset = 0;

  bool is_flush() const { return (flags & flush_flag) != 0; }
  bool is_fua() const { return (flags & fua_flag) != 0; }
  bool is_discard() const { return (flags & discard_flag) != 0; }
  bool is_mark() const { return (flags & mark_flag) != 0; }
  // A request that changes the disk's sectors.
  bool is_write() const { return !is_flush() && !is_mark() && sectors > 0; }
};

struct write_log {
  std::uint32_t sector_size = 0;
  std::vector<log_entry> entries;
};

struct log_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The entries that the superblock counts: those up to the last flush that the log recorded.
write_log parse_write_log(std::span<const unsigned char> log);

}  // namespace power_cut
