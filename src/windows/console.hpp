#pragma once

// The only process-wide state of the Windows file handling: what a console control event
// (Ctrl+C, Ctrl+Break, a closed console) removes before it ends the run, and the lock that
// keeps an event from cutting a commit or a rewrite in place short.

#include <windows.h>

#include <optional>
#include <string>

#include "windows/handle.hpp"

namespace scramble::windows {

// Installs on_console_control for the rest of the run, so that the run's status never depends
// on the system's own handler: Wine 8's ends the process with status 0.
void install_console_handler();

// While one is held, a console control event waits.
class interruptions_held {
 public:
  interruptions_held();
  interruptions_held(const interruptions_held&) = delete;
  interruptions_held& operator=(const interruptions_held&) = delete;
  ~interruptions_held();

  // Once the change is made, the run has succeeded: an event from then on ends it with status
  // 0, so that a retry does not undo it.
  void hold_to_the_end() const;
};

// The temporary file that an event removes: its name and identity, and its handle while it
// is open, through which alone it can be removed then, as no one else may open it.
struct pending_file {
  std::wstring path;
  file_identity identity;
  HANDLE handle = nullptr;
};

// The temporary file that an event removes, or none; set, read and removed with the lock held.
// There is one at a time.
void set_pending(std::optional<pending_file> file);
const std::optional<pending_file>& pending();

// Removes the pending file, by its handle while it is open, else by its name if that still
// holds it; it is no longer pending once it is gone. Called with the lock held.
void remove_pending();

// What an event does before it ends the process: removes the pending temporary file unless
// its commit is done, once a commit or a rewrite under way has ended.
void clean_up_for_console_event();

// Cleans up, then ends the process with STATUS_CONTROL_C_EXIT, as Windows' own handler does
// for each of these events, while still holding the lock, so that nothing more is written; or,
// once the run has succeeded, ends it with status 0.
BOOL WINAPI on_console_control(DWORD event);

}  // namespace scramble::windows
