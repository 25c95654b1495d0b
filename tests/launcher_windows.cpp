/*
 * Runs the program under test with CreateProcessW and collects its output, and offers ways to act
 * on a run or to reach the host system under Wine. The run_scramble variants all go through
 * run_program, which differs by where standard output goes and what is called while the program
 * runs. It reads the two outputs and makes that call in parallel, then joins its threads before it
 * takes the exit code and closes the handles. run_on_host stands apart: it starts a host shell and
 * learns of its end from a marker file named through host_path.
 */
#include "launcher_windows.hpp"

#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

// The first call counts the wide characters and the second fills them in. As the length is passed,
// no terminating null is counted; an empty string gives size 0 and stays empty.
std::wstring widen(const std::string& utf8) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// Quotes one argument so that the C runtime's command-line splitting gives it back unchanged.
std::wstring quoted(const std::wstring& argument) {
  // An empty argument needs quotes, or it would vanish from the command line. Backslashes alone
  // need none, as they are ordinary characters unless a quote follows.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so one backslash and
    // a quote become three backslashes and a quote. Before other characters they stay as they are.
    result.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    result += character;
    backslashes = 0;
  }
  result.append(2 * backslashes, L'\\');
  return result + L"\"";
}

// Reads until every write handle of the pipe is closed, then closes the read handle, which the
// caller must not use again.
std::string drain(HANDLE pipe) {
  std::string content;
  char buffer[4096];
  DWORD count = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    content.append(buffer, count);
  }
  ::CloseHandle(pipe);
  return content;
}

// The program under test: SCRAMBLE_PROGRAM from the environment, such as an installed copy,
// else the one built with the tests.
std::wstring program_under_test() {
  const wchar_t* const chosen = ::_wgetenv(L"SCRAMBLE_PROGRAM");
  return chosen != nullptr && *chosen != L'\0' ? std::wstring(chosen) : widen(SCRAMBLE_EXECUTABLE);
}

// Closes both handles of the process, so nothing may use them after this call.
std::optional<DWORD> wait_for(const PROCESS_INFORMATION& process) {
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  const bool known = ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  return known ? std::optional(exit_code) : std::nullopt;
}

// A run whose standard output is a pipe that the result's `out` collects, or, given one,
// `standard_output`, of which the program inherits a copy.
run_result run_program(const std::filesystem::path& working_directory,
                       const std::vector<std::string>& arguments,
                       std::optional<HANDLE> standard_output,
                       const std::function<void(HANDLE process)>& while_running) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Stays null when the caller supplies the output, which later means that there is nothing to
  // drain.
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read;
  HANDLE err_write;
  // The duplicate is inheritable and is closed below like a pipe's write end, while the caller's
  // own handle stays open and unchanged. For pipes, the read ends are kept from the program.
  if (standard_output) {
    ::DuplicateHandle(::GetCurrentProcess(), *standard_output, ::GetCurrentProcess(), &out_write, 0,
                      TRUE, DUPLICATE_SAME_ACCESS);
  } else {
    ::CreatePipe(&out_read, &out_write, &inheritable, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  }
  ::CreatePipe(&err_read, &err_write, &inheritable, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  const std::wstring program = program_under_test();
  // The program's path is also the first word of the command line, where the program expects its
  // own name.
  std::wstring command_line = quoted(program);
  for (const std::string& argument : arguments) {
    command_line += L" " + quoted(widen(argument));
  }
  PROCESS_INFORMATION process{};
  const bool started =
      ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       working_directory.c_str(), &startup, &process);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  // The write ends are closed here by now, started or not, so the reads end once the program's
  // copies are gone, or at once if it never started.
  run_result result;
  // Error output has its own thread: reading the pipes one after the other could leave the program
  // stuck on a full one.
  std::thread err_reader([&] { result.err = drain(err_read); });
  // Runs beside the draining, so the program can go on printing meanwhile. An exception that
  // leaves while_running would end the whole test program, as it would leave a thread's function.
  std::thread actor([&] {
    if (started) {
      while_running(process.hProcess);
    }
  });
  if (out_read != nullptr) {
    result.out = drain(out_read);
  }
  // Both joins come before wait_for, which closes the handle that while_running may still be
  // using, and before result.err is handed back.
  err_reader.join();
  actor.join();
  if (started) {
    // The code is unsigned, so a crash shows as a negative status: 0xC0000005 becomes -1073741819.
    // An unknown code becomes -1, as does a program that did not start.
    result.exit_status = static_cast<int>(wait_for(process).value_or(-1));
  }
  return result;
}

}  // namespace

run_result run_scramble(const std::filesystem::path& working_directory,
                        const std::vector<std::string>& arguments) {
  return run_program(working_directory, arguments, std::nullopt, [](HANDLE) {});
}

run_result run_scramble_with(const std::filesystem::path& working_directory,
                             const std::vector<std::string>& arguments,
                             const std::function<void(HANDLE process)>& while_running) {
  return run_program(working_directory, arguments, std::nullopt, while_running);
}

run_result run_scramble_printing_into(const std::filesystem::path& working_directory,
                                      const std::vector<std::string>& arguments,
                                      HANDLE standard_output) {
  return run_program(working_directory, arguments, standard_output, [](HANDLE) {});
}

bool send_console_event(HANDLE process, DWORD event) {
  // kernel32 lies at the same address in every process.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) {
    return false;
  }
  // The routine takes the event as its one argument, which is a pointer.
  void* const argument = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<std::uintptr_t>(event));
  // Success means that the thread was created, not that the event has been handled; its effect
  // shows in the run itself.
  const HANDLE thread = ::CreateRemoteThread(process, nullptr, 0, routine, argument, 0, nullptr);
  if (thread == nullptr) {
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

namespace {

// Wine's own call for the host's name of a path, which only Wine has.
using unix_name_call = char*(__cdecl*)(const wchar_t*);
// Null where kernel32 lacks the export, which is how host_path tells that it is not under Wine.
unix_name_call wine_unix_name() {
  return reinterpret_cast<unix_name_call>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

}  // namespace

std::optional<std::string> host_path(const std::filesystem::path& path) {
  const unix_name_call unix_name = wine_unix_name();
  char* const name =
      unix_name == nullptr ? nullptr : unix_name(std::filesystem::absolute(path).c_str());
  if (name == nullptr) {
    return std::nullopt;
  }
  // Copied before the buffer goes back to the process heap, from which Wine allocated it.
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

bool run_on_host(const std::string& program, const std::vector<std::string>& arguments) {
  // Wine reports a host program as ended before it is, so the shell that runs it leaves a mark
  // once it has.
  const std::filesystem::path mark =
      std::filesystem::temp_directory_path() /
      ("scramble-host-" + std::to_string(::GetCurrentProcessId()) + ".done");
  const std::optional<std::string> host_mark = host_path(mark);
  // Outside Wine this ends the call before anything is started.
  if (!host_mark) {
    return false;
  }
  // The shell script runs "$0" with "$@", which are the program and arguments that follow it, each
  // passed on as one word. The semicolon makes the mark appear whether the program succeeds or
  // fails.
  std::wstring command_line = L"/bin/sh -c " + quoted(L"\"$0\" \"$@\"; : > " + widen(*host_mark)) +
                              L" " + quoted(widen(program));
  for (const std::string& argument : arguments) {
    command_line += L" " + quoted(widen(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return false;
  }
  (void)wait_for(process);
  bool done = false;
  // Up to 1000 looks 10 ms apart, so about ten seconds before the call gives up and returns false.
  for (int attempt = 0; attempt < 1000 && !done; ++attempt) {
    done = std::filesystem::exists(mark);
    ::Sleep(10);
  }
  std::error_code ignored;
  // The name depends only on the process ID, so a mark left behind would make the next call from
  // this process return too early.
  std::filesystem::remove(mark, ignored);
  return done;
}
