// The process set up, the input loaded whole, and a message printed.

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "file_system.hpp"
#include "posix/block.hpp"
#include "posix/io.hpp"
#include "posix/signals.hpp"

namespace scramble {

using namespace posix;

void prepare_process() {
  ignore_signals_that_hide_failures();
}

load_status load_file(const char* path, file_image& image) {
  const unique_fd input(open_at(AT_FDCWD, path, O_RDONLY | O_NOCTTY));
  struct stat info;
  if (!input || ::fstat(input.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return load_status::cannot_open;
  }
  const off_t end = ::lseek(input.get(), 0, SEEK_END);
  if (end < 0 || end > INT32_MAX) {
    return load_status::cannot_hold;
  }
  const auto length = static_cast<std::int32_t>(end);
  block_ptr block = allocate_block(length);
  if (!block) {
    return load_status::cannot_hold;
  }
  const std::span<unsigned char> buffer(block.get(), static_cast<std::size_t>(length));
  if (::lseek(input.get(), 0, SEEK_SET) != 0 || read_fully(input.get(), buffer) != buffer.size() ||
      !is_at_end(input.get())) {
    return load_status::short_read;
  }
  image.block = std::move(block);
  image.length = length;
  image.read_from = {true,
                     static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size),
                     info.st_ctim.tv_sec,
                     info.st_ctim.tv_nsec};
  return load_status::loaded;
}

namespace {

bool is_standard_output(const char* path) {
  struct stat output;
  struct stat file;
  return ::fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) &&
         ::stat(path, &file) == 0 && is_same_file(output, file);
}

}  // namespace

void print_message(const char* format, const char* path, std::span<const char* const> untouched) {
  if (std::any_of(untouched.begin(), untouched.end(), is_standard_output)) {
    return;
  }
  // A closed standard output fails the print instead of ending the run (prepare_process),
  // which ends with status 1 either way.
  (void)std::printf(format, path);
}

}  // namespace scramble
