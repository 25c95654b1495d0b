// The console control handler and its lock, as windows/console.hpp describes them. The handler
// runs on a thread of its own, which the system starts for the event.

#include "windows/console.hpp"

#include <cstdlib>
#include <utility>

#include "windows/files.hpp"

namespace scramble::windows {
namespace {

SRWLOCK lock = SRWLOCK_INIT;
std::optional<pending_file> pending_temporary_file;
bool run_succeeded = false;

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

void set_pending(std::optional<pending_file> file) {
  pending_temporary_file = std::move(file);
}

const std::optional<pending_file>& pending() {
  return pending_temporary_file;
}

void remove_pending() {
  if (!pending_temporary_file) {
    return;
  }
  const pending_file& file = *pending_temporary_file;
  // Where it cannot go, it stays pending: nothing else may be removed in its place.
  if (file.handle != nullptr ? mark_for_deletion(file.handle)
                             : remove_if_same(file.path, file.identity)) {
    pending_temporary_file.reset();
  }
}

void clean_up_for_console_event() {
  const interruptions_held held;
  remove_pending();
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
    remove_pending();
    (void)::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  }
  return TRUE;
}

}  // namespace scramble::windows
