#pragma once

// Where writing to a path leads: one of the process's own descriptors, or a name in a
// directory, found by following the path's links the way the kernel will follow them.

#include <optional>
#include <string>

#include "posix/io.hpp"

namespace scramble::posix {

struct destination {
  std::optional<int> descriptor;  // one of the process's own, when the path names it
  // Otherwise the directory that holds the file, opened once, and the file's name in it. One
  // that may be written and searched but not read is open only to name files in it.
  unique_fd directory;
  std::string name;
  // Reached through a link in /proc that is not one of the process's own descriptors: the
  // file it leads to has no name there, and is written only where it stands.
  bool through_proc = false;
};

// Empty when the path's links cannot be followed (a loop, one too long, an error) or its
// directory cannot be opened.
std::optional<destination> follow_links(const char* path);

// The name under which `directory` holds `file`, which the user may have spelled `name` in
// another case where the directory does not tell case apart.
std::string name_as_stored(int directory, const std::string& name, const struct stat& file);

// Whether `file`, which `fd` holds, is also mounted on another path (`mount --bind FILE
// ELSEWHERE`), which would keep the old file once the name was given to a new one; also where
// that cannot be told.
bool may_be_mounted_elsewhere(int fd, const struct stat& file);

// Whether the kernel, following the path's links itself, reaches a free name: a link that the
// protections of a shared directory forbid following is refused here as it would be by open.
bool leads_to_free_name(const char* path);

}  // namespace scramble::posix
