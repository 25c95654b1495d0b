#pragma once

// Descriptors and the loops that read and write them: every call retried when a signal
// interrupts it, every transfer moved in pieces the system accepts, and every failure taken
// with its cause where the call returns.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "file_identity.hpp"
#include "outcomes.hpp"

namespace scramble::posix {

// The failure of `failed`, with the cause that the call which has just returned left in errno.
inline outcome failure_of(step failed) {
  return {failed, errno};
}

// The outcome of a call that has just returned, with `done` for whether it did.
inline outcome outcome_of(bool done, step taken) {
  return done ? outcome{} : failure_of(taken);
}

// Linux moves a little under 2 GiB per read or write call at most; asking for 1 GiB at a
// time keeps every request within what it accepts.
inline constexpr std::size_t max_transfer = std::size_t{1} << 30;

template <typename Call>
auto retry_interrupted(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    unique_fd old(std::exchange(fd_, std::exchange(other.fd_, -1)));
    return *this;
  }
  ~unique_fd() {
    if (fd_ >= 0) {
      (void)::close(fd_);  // only where nothing depends on it; see close()
    }
  }

  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }

  // Closes now, for callers that must know whether the last buffered data reached the file.
  // A failed close is not retried: the descriptor is gone either way.
  bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

inline int open_at(int directory, const char* path, int flags, mode_t mode = 0) {
  return retry_interrupted([&] { return ::openat(directory, path, flags | O_CLOEXEC, mode); });
}

// What the name `name` in `directory` is itself, a link not followed.
inline bool lstat_at(int directory, const char* name, struct stat& info) {
  return ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

inline bool is_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline file_identity identity_of(const struct stat& info) {
  file_identity identity{static_cast<std::uint64_t>(info.st_dev), {}};
  static_assert(sizeof info.st_ino <= sizeof identity.number);
  std::memcpy(identity.number.data(), &info.st_ino, sizeof info.st_ino);
  return identity;
}

// The entry in /proc through which the kernel reopens or links the very file that `fd` holds.
inline std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Moves `size` bytes in pieces the system accepts, with `step(done, length)` moving the piece
// that starts `done` bytes in; stops early at the end of a file or an error. Returns how many
// bytes were moved.
template <typename Step>
std::size_t move_fully(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count =
        retry_interrupted([&] { return step(done, std::min(size - done, max_transfer)); });
    if (count <= 0) {
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return done;
}

// Returns how many bytes were read before the end of the file or an error.
inline std::size_t read_fully(int fd, std::span<unsigned char> buffer) {
  return move_fully(buffer.size(), [&](std::size_t done, std::size_t length) {
    return ::read(fd, buffer.data() + done, length);
  });
}

// A file whose content outgrew its measured length, or that cannot say where it ends, is not
// taken as read: its bytes past the length would be dropped without a word.
inline bool is_at_end(int fd) {
  unsigned char extra;
  return retry_interrupted([&] { return ::read(fd, &extra, 1); }) == 0;
}

// A write that takes nothing without an error has found no room.
inline outcome write_fully(int fd, std::span<const unsigned char> content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t count = retry_interrupted([&] {
      return ::write(fd, content.data() + done, std::min(content.size() - done, max_transfer));
    });
    if (count <= 0) {
      return {step::write, count < 0 ? errno : ENOSPC};
    }
    done += static_cast<std::size_t>(count);
  }
  return {};
}

// Returns how many bytes from `offset` on were read before the end of the file or an error.
inline std::size_t read_fully_at(int fd, std::span<unsigned char> buffer, off_t offset) {
  return move_fully(buffer.size(), [&](std::size_t done, std::size_t length) {
    return ::pread(fd, buffer.data() + done, length, offset + static_cast<off_t>(done));
  });
}

inline outcome sync_file(int fd) {
  return outcome_of(retry_interrupted([&] { return ::fsync(fd); }) == 0, step::sync);
}

}  // namespace scramble::posix
