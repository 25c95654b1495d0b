#pragma once

// What stands under an output's name, and how a replacement by an identical new file ended:
// the two answers on which write_output.cpp chooses the way an output is written. And how one
// step of writing ended, for the callers that choose what follows from why it failed.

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

// The system's own code for why a call failed, as the call left it: errno on POSIX,
// GetLastError() on Windows.
#ifdef _WIN32
using error_code = unsigned long;
#else
using error_code = int;
#endif

enum class step {
  none,
  open,  // a file that is there, to read or write it
  make_new_file,
  give_attributes,  // the owner, group, mode, attributes or flags of the file replaced
  write,
  sync,
  look_at_name,    // the name no longer holds the file that the run opened, or cannot be seen
  look_at_mounts,  // the mounts that may show the file elsewhere
  move,            // a rename or link that gives a file a name, or the removal of one
  set_length,
  make_hole,
};

// Why a step failed where no call failed: what the program found for itself, which no code of
// the system's stands for.
enum class reason {
  system_code,       // the call that failed returned the cause, or the step alone tells why
  not_shown,         // a file system that may keep attributes or flags beneath does not show them
  not_given,         // every call succeeded, but the file does not show what it was given
  no_new_file_here,  // no kind of new file may be made in the directory
  no_private_file,   // the rights that let only this user open a new file cannot be made
  no_free_name,      // every temporary name has an earlier run's file beside it
};

// How a step ended: done, or failed with the cause that the system gave, read where the call
// that failed returned; or with a reason of the program's own, where no call failed. The cause
// is 0 where the step alone tells why, as where a name is found holding another file.
class [[nodiscard]] outcome {
 public:
  constexpr outcome() noexcept = default;  // done
  constexpr outcome(step failed, error_code cause) noexcept : failed_(failed), cause_(cause) {}
  constexpr outcome(step failed, enum reason found) noexcept : failed_(failed), reason_(found) {}

  constexpr explicit operator bool() const noexcept { return failed_ == step::none; }
  constexpr step failed_step() const noexcept { return failed_; }
  constexpr error_code cause() const noexcept { return cause_; }
  constexpr enum reason reason() const noexcept { return reason_; }

 private:
  step failed_ = step::none;
  error_code cause_ = 0;
  enum reason reason_ = reason::system_code;
};

}  // namespace scramble
