#pragma once

// Windows means of acting on a run while it goes on, and of preparing what only the host
// system under Wine can make.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher.hpp"

// Runs the program as run_scramble does, calling `while_running` with the process's handle on
// a thread of its own once it has started.
run_result run_scramble_with(const std::filesystem::path& working_directory,
                             const std::vector<std::string>& arguments,
                             const std::function<void(HANDLE process)>& while_running);

// Runs the program as run_scramble does, with `standard_output`, a file the test holds open, as
// its standard output in place of a pipe: what it prints goes into that file, and the result's
// `out` stays empty.
run_result run_scramble_printing_into(const std::filesystem::path& working_directory,
                                      const std::vector<std::string>& arguments,
                                      HANDLE standard_output);

// Delivers a console control event to `process` as the system does, by starting the system's
// own delivery routine in it; false where the system does not export that routine.
bool send_console_event(HANDLE process, DWORD event);

// Under Wine, runs `program` of the host system with `arguments`, paths among them named as the
// host names them (host_path), and waits for it to end; false where no host program can be run.
// Its status does not come back, so callers check what it did.
bool run_on_host(const std::string& program, const std::vector<std::string>& arguments);

// The host's name for `path` under Wine; nothing elsewhere.
std::optional<std::string> host_path(const std::filesystem::path& path);
