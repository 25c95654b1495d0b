#pragma once

// The POSIX side of writing an output: what the output's name leads to, opened as writing to
// it opens it, and the ways it can take the new content (write_output.cpp chooses among them).
// Included through write_output.hpp, which declares what it names.

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>

#include "posix/io.hpp"

namespace scramble {

struct output {
  output_kind what = output_kind::missing;
  // stream: one of the process's own descriptors, or `opened`
  int descriptor = -1;
  // missing and file: the directory that holds `name`
  posix::unique_fd directory;
  std::string name;
  // file: false for one reached through another process's descriptor, which has no name here
  bool has_own_name = true;
  // file, and a stream opened by its name: what the kernel's own open reached
  posix::unique_fd opened;
  struct stat info {};

  output_kind kind() const noexcept { return what; }
};

// Empty when the output cannot be written at all: its links cannot be followed, its directory
// cannot be opened, or the kernel refuses to open it for writing.
std::optional<output> open_output(const char* path);

// A descriptor, device, pipe or terminal takes the content where it stands; a regular file
// behind one of the process's descriptors is put back as it was if the write fails.
bool write_where_it_stands(output& output, std::span<const unsigned char> content);

// A new file with exactly what any file created there with mode 0666 gets, named only once
// it holds all of the content.
bool add_new_file(output& output, std::span<const unsigned char> content);

// A new file with the output's content, owner, group, mode and extended attributes, synced,
// then renamed over the output, and the directory synced after it.
replacement replace_with_identical_file(output& output, std::span<const unsigned char> content);

// The output's own bytes overwritten, not atomically: signals are held until it is done, and
// a failed write puts the old bytes, the length and the mode back.
bool rewrite_in_place(output& output, std::span<const unsigned char> content);

}  // namespace scramble
