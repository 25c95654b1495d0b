// Writes over a file where it stands, and the room that they take and free.

#include "posix/overwrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "posix/io.hpp"

namespace scramble::posix {

bool free_overwritten_room(int fd) {
  return retry_interrupted([&] { return ::fdatasync(fd); }) == 0 &&
         retry_interrupted([&] { return ::syncfs(fd); }) == 0;
}

outcome write_all_at(int fd, std::span<const unsigned char> bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = retry_interrupted([&] {
      return ::pwrite(fd, bytes.data() + done, std::min(bytes.size() - done, max_transfer),
                      offset + static_cast<off_t>(done));
    });
    if (count <= 0) {
      return {step::write, count < 0 ? errno : ENOSPC};
    }
    done += static_cast<std::size_t>(count);
  }
  return {};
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
  for (off_t at = from; at < to; at += zeros_at_once) {
    const auto length = static_cast<std::size_t>(std::min(to - at, zeros_at_once));
    if (const outcome written = write_all_at(fd, {zeros.data(), length}, at); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace scramble::posix
