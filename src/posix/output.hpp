#pragma once

// What a POSIX run found under the output's name and holds open: the state that the ways of
// writing it, declared in ways_of_writing.hpp, share.

#include <sys/stat.h>

#include <string>

#include "outcomes.hpp"
#include "posix/io.hpp"

namespace scramble {

struct output {
  output_kind what = output_kind::missing;
  // descriptor: one of the process's own descriptors, or `opened`
  int descriptor = -1;
  // missing and file: the directory that holds `name`
  posix::unique_fd directory;
  std::string name;
  // file: true for one reached through another process's descriptor, which has no name here
  bool reached_through_proc = false;
  // file, and a stream opened by its name: what the kernel's own open reached
  posix::unique_fd opened;
  struct stat info {};
  // file: its replacement ran out of room, which the discarded copy may hold until synced
  bool copy_ran_out_of_room = false;
};

}  // namespace scramble
