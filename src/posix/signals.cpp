// Signals: what is ignored, what is held back, and the handler that removes the run's
// temporary name. The handler and what it reads are the only async-signal-safe code here.

#include "posix/signals.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

namespace scramble::posix {
namespace {

bool ends_the_process_by_default(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
      return false;
    default:
      return true;
  }
}

// The temporary name that must not outlive the run. Only changed while signals are held, so
// the handler never sees it half written.
struct pending_name {
  int directory;
  char name[NAME_MAX + 1];
  dev_t device;
  ino_t inode;
  volatile sig_atomic_t armed;
};

pending_name pending{};

// Set once the run's change is made; from then on no signal is let through.
bool held_to_the_end = false;

// Async-signal-safe: only fstatat and unlinkat.
void remove_if_still_ours() {
  struct stat info;
  if (pending.armed &&
      ::fstatat(pending.directory, pending.name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_dev == pending.device && info.st_ino == pending.inode) {
    // Should it fail, the name stays: nothing else may be removed in its place.
    (void)::unlinkat(pending.directory, pending.name, 0);
  }
  pending.armed = 0;
}

extern "C" void remove_pending_name_and_die(int signal_number) {
  remove_if_still_ours();
  (void)::signal(signal_number, SIG_DFL);
  (void)::raise(signal_number);
}

}  // namespace

void ignore_signals_that_hide_failures() {
  (void)::signal(SIGPIPE, SIG_IGN);
  (void)::signal(SIGXFSZ, SIG_IGN);
}

interruptions_held::interruptions_held() {
  sigset_t all;
  (void)sigfillset(&all);
  (void)sigprocmask(SIG_BLOCK, &all, &previous_);  // fails only for an invalid argument
}

interruptions_held::~interruptions_held() {
  if (!held_to_the_end) {
    (void)sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
}

void interruptions_held::hold_to_the_end() const {
  held_to_the_end = true;
}

cleanup_on_signals::cleanup_on_signals() {
  const interruptions_held held;
  struct sigaction cleanup {};
  cleanup.sa_handler = remove_pending_name_and_die;
  (void)sigfillset(&cleanup.sa_mask);
  for (std::size_t index = 1; index < previous_.size(); ++index) {
    const int signal_number = static_cast<int>(index);
    if (!ends_the_process_by_default(signal_number) ||
        sigaction(signal_number, nullptr, &previous_[index]) != 0 ||
        previous_[index].sa_handler == SIG_IGN) {
      continue;
    }
    armed_[index] = sigaction(signal_number, &cleanup, nullptr) == 0;
  }
}

cleanup_on_signals::~cleanup_on_signals() {
  const interruptions_held held;
  for (std::size_t index = 1; index < armed_.size(); ++index) {
    if (armed_[index]) {
      (void)sigaction(static_cast<int>(index), &previous_[index], nullptr);
    }
  }
}

removal_guard::removal_guard(int directory, std::string_view name, const struct stat& file) {
  const interruptions_held held;
  pending.directory = directory;
  (void)name.copy(pending.name, sizeof pending.name - 1);
  pending.name[std::min(name.size(), sizeof pending.name - 1)] = '\0';
  pending.device = file.st_dev;
  pending.inode = file.st_ino;
  pending.armed = 1;
}

removal_guard::~removal_guard() {
  const interruptions_held held;
  remove_if_still_ours();
}

void removal_guard::disarm() {
  const interruptions_held held;
  pending.armed = 0;
}

}  // namespace scramble::posix
