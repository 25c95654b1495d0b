// Reads the log of a disk's writes, checking every count against the log's length.

#include "write_log.hpp"

#include <string>

namespace power_cut {
namespace {

// Span indexing is unchecked, so the caller must know that eight bytes follow `offset`. The lowest
// byte comes first: 01 02 and six zeros give 0x0201, or 513.
std::uint64_t read_u64(std::span<const unsigned char> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  }
  return value;
}

std::uint32_t read_u32(std::span<const unsigned char> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// Three 64-bit fields and a 32-bit one, 28 bytes; the last begins at byte 24.
constexpr std::size_t superblock_size = 3 * 8 + 4;
constexpr std::uint64_t known_flags = flush_flag | fua_flag | discard_flag | mark_flag;

}  // namespace

write_log parse_write_log(std::span<const unsigned char> log) {
  if (log.size() < superblock_size) {
    throw log_error("the log is shorter than its superblock");
  }
  if (read_u64(log, 0) != log_magic) {
    throw log_error("the log's superblock has the wrong magic number");
  }
  if (read_u64(log, 8) != log_version) {
    throw log_error("the log is of version " + std::to_string(read_u64(log, 8)));
  }
  const std::uint64_t count = read_u64(log, 16);
  write_log parsed;
  parsed.sector_size = read_u32(log, 24);
  const std::size_t sector_size = parsed.sector_size;
  // A power of two no smaller than 28 is at least 32, so one sector also holds the four 64-bit
  // fields of an entry read below.
  if (sector_size < superblock_size || (sector_size & (sector_size - 1)) != 0) {
    throw log_error("the log's sector size is " + std::to_string(sector_size));
  }
  std::size_t offset = sector_size;
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::string where = "entry " + std::to_string(index);
    if (log.size() - offset < sector_size) {
      throw log_error(where + " lies past the end of the log");
    }
    log_entry entry;
    entry.sector = read_u64(log, offset);
    entry.sectors = read_u64(log, offset + 8);
    entry.flags = read_u64(log, offset + 16);
    const std::uint64_t mark_length = read_u64(log, offset + 24);
    // The flags decide how much data follows, and so where the next entry starts; an unknown one
    // could throw off the rest of the walk.
    if ((entry.flags & ~known_flags) != 0) {
      throw log_error(where + " has unknown flags " + std::to_string(entry.flags));
    }
    offset += sector_size;
    entry.data_offset = offset;
    // A discard names sectors without carrying them; a mark carries its text, data_len bytes.
    const std::size_t room = log.size() - offset;
    std::uint64_t data_length = 0;
    if (entry.is_mark()) {
      // A length beyond the room stays unrounded, so that the rounding sum cannot overflow and the
      // check below refuses it. Others round up to whole sectors: 5 bytes take 512 with 512-byte
      // sectors.
      data_length = mark_length > room
                        ? mark_length
                        : (mark_length + sector_size - 1) / sector_size * sector_size;
    } else if (!entry.is_discard()) {
      // Dividing the room avoids a product that could overflow. With 1000 bytes of room and
      // 512-byte sectors, two sectors exceed 1000 / 512 = 1, and 1001 is passed on to be refused.
      data_length = entry.sectors > room / sector_size ? room + 1 : entry.sectors * sector_size;
    }
    if (data_length > room) {
      throw log_error(where + "'s data lies past the end of the log");
    }
    offset += static_cast<std::size_t>(data_length);
    parsed.entries.push_back(entry);
  }
  return parsed;
}

}  // namespace power_cut
