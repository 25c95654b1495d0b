// Writes over a file where it stands, with room freed as it runs out.

#include "posix/overwrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "posix/io.hpp"

namespace scramble::posix {
namespace {

// Small enough that what a failed write may have reached is known to within a few MiB, large
// enough that the calls cost nothing beside the copying.
constexpr std::size_t bytes_per_write = std::size_t{8} << 20;

}  // namespace

bool free_overwritten_room(int fd) {
  return retry_interrupted([&] { return ::fdatasync(fd); }) == 0 &&
         retry_interrupted([&] { return ::syncfs(fd); }) == 0;
}

outcome overwrite(int fd, std::span<const unsigned char> bytes, off_t offset, off_t& reached) {
  std::size_t done = 0;
  int attempts_without_progress = 0;
  while (done < bytes.size()) {
    const std::size_t length = std::min(bytes.size() - done, bytes_per_write);
    const off_t at = offset + static_cast<off_t>(done);
    // A write reported failed may have been made all the same, in part or whole.
    reached = std::max(reached, at + static_cast<off_t>(length));
    const ssize_t count =
        retry_interrupted([&] { return ::pwrite(fd, bytes.data() + done, length, at); });
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      attempts_without_progress = 0;
      continue;
    }
    // A write that takes nothing without an error has found no room.
    const outcome failed{step::write, count < 0 ? errno : ENOSPC};
    if (!is_lack_of_room(failed) || ++attempts_without_progress > room_attempts ||
        !free_overwritten_room(fd)) {
      return failed;
    }
  }
  return {};
}

outcome write_from_cut(int fd, std::span<const unsigned char> bytes, off_t start, off_t old_end,
                       off_t& reached) {
  reached = std::max(reached, old_end);
  if (retry_interrupted([&] { return ::ftruncate(fd, start); }) != 0) {
    return failure_of(step::set_length);
  }
  return overwrite(fd, bytes, start, reached);
}

outcome make_hole(int fd, off_t from, off_t to) {
  if (from >= to) {
    return {};
  }
  const outcome punched =
      outcome_of(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0,
                 step::make_hole);
  if (punched || (punched.cause() != EOPNOTSUPP && punched.cause() != ENOSYS)) {
    return punched;
  }
  constexpr off_t zeros_at_once = off_t{1} << 20;
  const std::vector<unsigned char> zeros(
      static_cast<std::size_t>(std::min(to - from, zeros_at_once)));
  off_t reached = from;
  for (off_t at = from; at < to; at += zeros_at_once) {
    const auto length = static_cast<std::size_t>(std::min(to - at, zeros_at_once));
    if (const outcome written = overwrite(fd, {zeros.data(), length}, at, reached); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace scramble::posix
