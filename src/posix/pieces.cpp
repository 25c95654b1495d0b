// Writes over a file where it stands, piece by piece, each synced, with room freed as it goes.

#include "posix/pieces.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "posix/io.hpp"

namespace scramble::posix {
namespace {

// Writes all of `bytes` at `offset`; where room runs out part way, frees what syncing frees
// and goes on from where it stopped, as long as each attempt moves on. Returns 0 or why not.
int write_all_at(int fd, std::span<const unsigned char> bytes, off_t offset) {
  std::size_t done = 0;
  int attempts_without_progress = 0;
  while (done < bytes.size()) {
    const std::size_t length = std::min(bytes.size() - done, max_transfer);
    const ssize_t count = retry_interrupted([&] {
      return ::pwrite(fd, bytes.data() + done, length, offset + static_cast<off_t>(done));
    });
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      attempts_without_progress = 0;
      continue;
    }
    // A write that takes nothing without an error has found no room.
    const int cause = count < 0 ? errno : ENOSPC;
    if (!is_lack_of_room(cause) || ++attempts_without_progress > room_attempts ||
        !free_overwritten_room(fd)) {
      return cause;
    }
  }
  return 0;
}

int sync_data(int fd) {
  return retry_interrupted([&] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
}

}  // namespace

bool free_overwritten_room(int fd) {
  return sync_data(fd) == 0 && retry_interrupted([&] { return ::syncfs(fd); }) == 0;
}

int write_synced(int fd, std::span<const unsigned char> bytes, off_t offset) {
  // A sync that fails for want of room (a file system that allots room only as it writes
  // back, as through FUSE) may have dropped what it could not write: the piece is written
  // again whole.
  return taking_room_as_it_frees(fd, [&] {
    const int cause = write_all_at(fd, bytes, offset);
    return cause != 0 ? cause : sync_data(fd);
  });
}

int make_hole_synced(int fd, off_t from, off_t to) {
  if (from >= to) {
    return 0;
  }
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0) {
    return taking_room_as_it_frees(fd, [&] { return sync_data(fd); });
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    return errno;
  }
  constexpr off_t zeros_at_once = off_t{1} << 20;
  const std::vector<unsigned char> zeros(
      static_cast<std::size_t>(std::min(to - from, zeros_at_once)));
  for (off_t at = from; at < to; at += zeros_at_once) {
    const auto length = static_cast<std::size_t>(std::min(to - at, zeros_at_once));
    if (const int cause = write_synced(fd, {zeros.data(), length}, at); cause != 0) {
      return cause;
    }
  }
  return 0;
}

}  // namespace scramble::posix
