#pragma once

// What stands under an output's name, and how a replacement by an identical new file ended:
// the two answers on which write_output.cpp chooses the way an output is written.

namespace scramble {

enum class output_kind {
  // written where it stands, through a descriptor: one of the process's own (a regular file
  // behind one too), or a device, pipe or terminal that the name leads to
  descriptor,
  missing,  // no file has the name yet
  file,     // a file that already has the name
};

enum class replacement {
  done,
  failed,                    // nothing changed, and nothing else may be tried
  rewrite_in_place_instead,  // no identical new file can take its place
};

}  // namespace scramble
