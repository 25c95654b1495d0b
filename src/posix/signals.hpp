#pragma once

// Signals, the only process-wide state of the file handling: which ones are ignored so that
// failures come back as errors, holding them back around steps that must not be cut in two,
// and removing the run's temporary name should one end the process.

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace scramble::posix {

// A failure to write must come back from the write as an error, to take the failure path that
// leaves the files as they were: a file-size limit or a closed pipe must not end the run first.
void ignore_signals_that_hide_failures();

// Holds back every signal that can be held, so that bookkeeping and the steps that must not be
// cut in two are never interrupted half way.
class interruptions_held {
 public:
  interruptions_held();
  interruptions_held(const interruptions_held&) = delete;
  interruptions_held& operator=(const interruptions_held&) = delete;
  ~interruptions_held();

  // Once the change is made, the run has succeeded: a signal that arrives from then on must
  // not end it as if interrupted, so every signal held now stays held until the process ends.
  void hold_to_the_end() const;

 private:
  sigset_t previous_;
};

// While it lives, every signal that would end the process first removes the name that a
// removal_guard holds. A signal the caller chose to ignore (as nohup does) stays ignored.
// Only needed while that name may exist with signals let through.
class cleanup_on_signals {
 public:
  cleanup_on_signals();
  cleanup_on_signals(const cleanup_on_signals&) = delete;
  cleanup_on_signals& operator=(const cleanup_on_signals&) = delete;
  ~cleanup_on_signals();

 private:
  std::array<struct sigaction, NSIG> previous_{};
  std::array<bool, NSIG> armed_{};
};

// Marks `name` in `directory`, which is `file`, for removal should the run end before
// `disarm`, by a signal or by a failure. There is one such name at a time.
class removal_guard {
 public:
  removal_guard(int directory, std::string_view name, const struct stat& file);
  removal_guard(const removal_guard&) = delete;
  removal_guard& operator=(const removal_guard&) = delete;
  ~removal_guard();

  // The name is no longer ours to remove: it has been given to the output.
  void disarm();
};

}  // namespace scramble::posix
