#pragma once

// Everything the program asks of the operating system: the process set up, one file loaded
// whole, one file's content replaced, one message printed. write_output.cpp tells how a file's
// content is replaced; posix/ and windows/ hold the rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "file_identity.hpp"

namespace scramble {

// Paths are handed over in the platform's own form: bytes on POSIX, UTF-16 on Windows.
#ifdef _WIN32
using path_char = wchar_t;
#else
using path_char = char;
#endif

struct block_deleter {
  std::size_t size = 0;  // as allocated, for systems that release a block by its size
  void operator()(unsigned char* block) const noexcept;
};
using block_ptr = std::unique_ptr<unsigned char[], block_deleter>;

// A file's identity, length and time of last change when it was read, where the platform tells
// them: a file that shows all of them again has not been written since.
struct file_state {
  bool known = false;
  file_identity identity;
  std::uint64_t length = 0;
  std::int64_t change_seconds = 0;
  std::int64_t change_nanoseconds = 0;
};

// A whole file held in one block.
struct file_image {
  block_ptr block;
  std::int32_t length = 0;
  file_state read_from;

  std::span<unsigned char> bytes() const { return {block.get(), static_cast<std::size_t>(length)}; }
};

enum class load_status {
  loaded,
  cannot_open,  // missing, a directory, or no access
  cannot_hold,  // its length cannot be measured, is 2^31 bytes or more, or cannot be allocated
  short_read,   // fewer bytes than measured could be read
};

// The files of a run, known by identity, so that a rename of any of them during the run
// changes nothing: standard output, where it is a regular file, and the files that a failed run
// leaves as they were.
struct run_files {
  std::optional<file_identity> standard_output;
  std::optional<file_identity> output_named;  // what the output's name held as the run began
  std::optional<file_identity> input;         // as it was opened to be read
  std::optional<file_identity> output;        // as it was opened to be written

  // A message printed there would change what the failure left alone.
  bool standard_output_is_one() const {
    return standard_output && (standard_output == output_named || standard_output == input ||
                               standard_output == output);
  }
};

// Sets up the process for the run, before anything else: a failure to write comes back as an
// error rather than ending it, and (on Windows) a console event meets the run's own handler.
void prepare_process();

// Standard output and what the name `output_path` holds, as the run begins. The name is looked
// at only where standard output is a regular file, which it might be.
run_files files_at_start(const path_char* output_path);

// Reads the whole file at `path` into `image`, noting it in `files` once open. The file is
// closed again before this returns.
load_status load_file(const path_char* path, file_image& image, run_files& files);

// Makes the file at `output_path` hold exactly `content`, or leaves it as it was and returns
// false. `content` is the transform of the bytes of the file `transformed_from`, which an undo
// of the same file, unchanged since, makes again from it rather than from a copy. The file it
// opens there is noted in `files`.
bool replace_file(const path_char* output_path, std::span<const unsigned char> content,
                  const file_state& transformed_from, run_files& files);

// Prints `format`, a byte string with one %s, with `path` in place of the %s, on standard
// output, unless standard output is one of the run's `files`: the status tells the failure.
void print_message(const char* format, const path_char* path, const run_files& files);

}  // namespace scramble
