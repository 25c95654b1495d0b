// The process set up, the input loaded whole, and a message printed.

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <optional>

#include "file_system.hpp"
#include "posix/block.hpp"
#include "posix/io.hpp"
#include "posix/signals.hpp"

namespace scramble {

using namespace posix;

void prepare_process() {
  ignore_signals_that_hide_failures();
}

namespace {

std::optional<file_identity> regular_file_at(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? std::optional(identity_of(info))
                                                          : std::nullopt;
}

}  // namespace

run_files files_at_start(const char* output_path) {
  run_files files;
  files.standard_output = regular_file_at(STDOUT_FILENO);
  struct stat named;
  if (files.standard_output && ::stat(output_path, &named) == 0) {
    files.output_named = identity_of(named);
  }
  return files;
}

load_status load_file(const char* path, file_image& image, run_files& files) {
  const unique_fd input(open_at(AT_FDCWD, path, O_RDONLY | O_NOCTTY));
  struct stat info;
  if (!input || ::fstat(input.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return load_status::cannot_open;
  }
  files.input = identity_of(info);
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
  image.read_from = {true, identity_of(info), static_cast<std::uint64_t>(info.st_size),
                     info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  return load_status::loaded;
}

void print_message(const char* format, const char* path, const run_files& files) {
  if (files.standard_output_is_one()) {
    return;
  }
  // A closed standard output fails the print instead of ending the run (prepare_process),
  // which ends with status 1 either way.
  (void)std::printf(format, path);
}

}  // namespace scramble
