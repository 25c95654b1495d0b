// The console control handler and its lock, as windows/console.hpp describes them. The handler
// runs on a thread of its own, which the system starts for the event.

#include "windows/console.hpp"

#include <cstdlib>

#include "windows/new_file.hpp"

namespace scramble::windows {
namespace {

SRWLOCK lock = SRWLOCK_INIT;
new_file* pending_file = nullptr;
bool run_succeeded = false;

void clean_up_with_lock_held() {
  if (pending_file != nullptr) {
    pending_file->remove_now();
  }
}

}  // namespace

void install_console_handler() {
  // Should it fail, the system's handler ends the run, and may leave the temporary file.
  (void)::SetConsoleCtrlHandler(on_console_control, TRUE);
}

interruptions_held::interruptions_held() {
  ::AcquireSRWLockExclusive(&lock);
}

interruptions_held::~interruptions_held() {
  ::ReleaseSRWLockExclusive(&lock);
}

void set_pending(new_file* file) {
  pending_file = file;
}

new_file* pending() {
  return pending_file;
}

void clean_up_for_console_event() {
  const interruptions_held held;
  clean_up_with_lock_held();
}

void interruptions_held::hold_to_the_end() const {
  run_succeeded = true;
}

BOOL WINAPI on_console_control(DWORD /*event*/) {
  const interruptions_held held;
  // Ended at once, running nothing more of the process: no destructor of a run cut short, no
  // exit handler of the C runtime on another thread's behalf. Once the run has succeeded,
  // nothing is left for it to do but end, and it ends with its own status: the system, which
  // ends the process when the handler of a closed console, a logoff or a shutdown returns,
  // would give it STATUS_CONTROL_C_EXIT.
  if (run_succeeded) {
    (void)::TerminateProcess(::GetCurrentProcess(), EXIT_SUCCESS);
  } else {
    clean_up_with_lock_held();
    (void)::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  }
  return TRUE;
}

}  // namespace scramble::windows
