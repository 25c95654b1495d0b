#pragma once

// The pieces that each platform provides for write_output.cpp, which tells with them how an
// output comes to hold the new content. Each platform's header defines `output`, what a run
// found under the output's name and holds open, and the functions that write it:
//
//   std::optional<output> open_output(const path_char* path);
//   bool write_where_it_stands(output&, std::span<const unsigned char> content);
//   bool add_new_file(output&, std::span<const unsigned char> content);
//   replacement replace_with_identical_file(output&, std::span<const unsigned char> content);
//   bool rewrite_in_place(output&, std::span<const unsigned char> content);

namespace scramble {

enum class output_kind {
  stream,   // one of the process's own descriptors, a device or a pipe
  missing,  // no file has the name yet
  file,     // a file that already has the name
};

enum class replacement {
  done,
  failed,                    // nothing changed, and nothing else may be tried
  rewrite_in_place_instead,  // no identical new file can take its place
};

}  // namespace scramble

#ifdef _WIN32
#include "windows/output.hpp"
#else
#include "posix/output.hpp"
#endif
