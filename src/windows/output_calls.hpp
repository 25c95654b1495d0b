#pragma once

// The system calls of three ways of writing an output that windows_files_test replaces, to make
// them fail or to see their order where Wine cannot show it: ReplaceFileW, the writes and the
// length of a rewrite in place, and the flushes. Only that test and the files that implement these
// ways include this header; the run itself uses the calls as they are.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "ways_of_writing.hpp"
#include "windows/io.hpp"
#include "windows/new_file.hpp"
#include "windows/output.hpp"

namespace scramble::windows {

// One write at an offset, as write_at makes it.
using write_call =
    std::function<bool(HANDLE file, std::span<const unsigned char> content, std::uint64_t offset)>;
// One flush, as flush makes it.
using flush_call = std::function<bool(HANDLE file)>;
// One change of the file's length, as set_length makes it.
using length_call = std::function<bool(HANDLE file, std::uint64_t length)>;

// A rewrite in place writes this much at a time: a write that fails is tried again from its
// piece, and what it may have reached is known to within a piece.
constexpr std::size_t rewrite_piece_size = std::size_t{4} << 20;

struct output_calls {
  replace_call replace = replace_keeping_backup;
  write_call write = write_at;
  flush_call flush = windows::flush;
  length_call set_length = windows::set_length;
  std::size_t piece_size = rewrite_piece_size;
};

}  // namespace scramble::windows

namespace scramble {

bool add_new_file(output& output, std::span<const unsigned char> content,
                  const windows::output_calls& calls);
replacement replace_with_identical_file(output& output, std::span<const unsigned char> content,
                                        const windows::output_calls& calls);
bool rewrite_in_place(output& output, std::span<const unsigned char> content,
                      const windows::output_calls& calls);

}  // namespace scramble
