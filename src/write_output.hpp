#pragma once

// The ways an output comes to hold the new content, which each platform provides and
// write_output.cpp chooses among. Each platform's output.hpp defines `output`: what a run found
// under the output's name and holds open.

#include <optional>
#include <span>

#include "file_system.hpp"
#include "outcomes.hpp"

#ifdef _WIN32
#include "windows/output.hpp"
#else
#include "posix/output.hpp"
#endif

namespace scramble {

// Empty when the output cannot be written at all: its links cannot be followed, its directory
// cannot be opened, or the system refuses to open it for writing as `cat > OUTPUT` would.
std::optional<output> open_output(const path_char* path);

// A descriptor, device, pipe or terminal takes the content where it stands; a regular file
// behind one of the process's descriptors is put back as it was if the write fails.
bool write_where_it_stands(output& output, std::span<const unsigned char> content);

// A new file with exactly what any file created there gets, named only once it holds all of
// the content, synced.
bool add_new_file(output& output, std::span<const unsigned char> content);

// A new file with the output's content, owner, group, mode and attributes, synced, then put in
// place of the output, and synced there.
replacement replace_with_identical_file(output& output, std::span<const unsigned char> content);

// The output's own bytes overwritten, not atomically: it ends all new and synced, or, where
// that fails for good, all old again.
bool rewrite_in_place(output& output, std::span<const unsigned char> content);

}  // namespace scramble
