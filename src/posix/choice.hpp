#pragma once

// Whether an existing output can be replaced by an identical new file, as pure functions of
// what was found about it before any new file is made, and again once the copy is synced, just
// before the rename.

namespace scramble::posix {

// What was found about the file that has the output's name.
struct existing_output {
  bool reached_through_proc = false;      // through another process's descriptor: no name here
  bool name_looked_at = false;            // the name could be looked at
  bool name_holds_the_file = false;       // it still leads to the file that was opened
  bool has_other_links = false;           // another name of the file would keep the old bytes
  bool directory_is_append_only = false;  // a temporary name could never go
};

enum class before_copy {
  make_copy,         // a new file can take the name
  rewrite_in_place,  // a new file would not reach every name, or could not be named
  name_taken,        // another file has the name now: another run's, perhaps, with the same bytes
  fail,              // the name cannot be looked at
};

constexpr before_copy way_for(const existing_output& found) {
  if (found.reached_through_proc) {
    return before_copy::rewrite_in_place;
  }
  if (!found.name_looked_at) {
    return before_copy::fail;
  }
  if (!found.name_holds_the_file) {
    return before_copy::name_taken;
  }
  if (found.has_other_links || found.directory_is_append_only) {
    return before_copy::rewrite_in_place;
  }
  return before_copy::make_copy;
}

// What is seen of the output once its copy is synced. The mount table is read only then, so
// that a mount made while the copy was written is seen too.
struct output_before_rename {
  // its link count, owner, group, mode and time of last change are as they were copied: another
  // program gave it no name, mode, owner or access list meanwhile
  bool as_copied = false;
  bool mounted_elsewhere = false;  // another path shows the file, which would keep the old bytes
};

enum class before_rename {
  rename,            // the copy takes the name
  rewrite_in_place,  // the copy is dropped: only the file itself keeps what the other has seen
};

constexpr before_rename way_for(const output_before_rename& seen) {
  return seen.as_copied && !seen.mounted_elsewhere ? before_rename::rename
                                                   : before_rename::rewrite_in_place;
}

}  // namespace scramble::posix
