#include "launcher_posix.hpp"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "sandbox.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program under test: SCRAMBLE_PROGRAM from the environment, such as an installed copy,
// else the one this build made. Absolute, as the run starts in another directory.
const std::string& program_under_test() {
  // Worked out once, so a relative path is resolved against the current directory of the first
  // call. An empty variable counts as unset.
  static const std::string program = [] {
    const char* chosen = std::getenv("SCRAMBLE_PROGRAM");
    return fs::absolute(chosen != nullptr && *chosen != '\0' ? chosen : SCRAMBLE_EXECUTABLE)
        .string();
  }();
  return program;
}

// A copy of a file that an unprivileged user must run or load, such as the program: the build
// tree, or an installed tree, may sit in a directory that only its owner can search. Made
// once per file, removed at exit.
const std::string& copy_for_unprivileged_user(const std::string& file) {
  static std::map<std::string, std::string> copies;
  const auto known = copies.find(file);
  if (known != copies.end()) {
    return known->second;
  }
  // Made on the first call that needs a copy and shared by the later ones. If it throws, the
  // static stays uninitialised and the next call tries again.
  static const sandbox place = [] {
    const std::optional<fs::path> parent = place_for_unprivileged_runs();
    if (!parent) {
      throw std::runtime_error("no directory that every user may search");
    }
    return sandbox(*parent);
  }();
  // Others need search permission on the directory as well as read and execute permission on the
  // copy, whatever modes the two were made with.
  fs::permissions(place.path(), static_cast<fs::perms>(0755));
  const fs::path copy = place / fs::path(file).filename().string();
  fs::copy_file(file, copy);
  fs::permissions(copy, static_cast<fs::perms>(0755));
  return copies.emplace(file, copy.string()).first->second;
}

// Walks from the directory up to the root and fails at the first one without the search bit for
// others. With /srv at 0755 and /srv/a at 0700, /srv/a/b fails at /srv/a even if its own mode is
// 0755. Symbolic links are resolved first, so that the parents checked are the real ones.
bool others_may_search_down_to(const fs::path& directory) {
  std::error_code error;
  fs::path at = fs::canonical(directory, error);
  if (error) {
    return false;
  }
  for (;;) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) == 0) {
      return false;
    }
    if (at == at.root_path()) {
      return true;
    }
    at = at.parent_path();
  }
}

// Takes one read's worth, at most 4096 bytes, so that wait() can turn to the other pipe in
// between. End of file or an error closes the descriptor and sets it to -1, which poll skips and
// which ends the loop in wait(); an interrupted read leaves it open for another try.
void append_available(int& fd, std::string& sink) {
  char buffer[4096];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count > 0) {
    sink.append(buffer, static_cast<std::size_t>(count));
  } else if (count == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

// Both ends close at exec, so the program keeps just the copies that dup2 makes, which do not
// inherit the flag. A stray write end would hold back end of file.
void make_pipe(int ends[2]) {
  if (::pipe(ends) != 0 || ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
}

// The pointers borrow the strings' own storage: the vector must outlive them and must not change
// afterwards. The null at the end is what execve needs to find the length.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& string : strings) {
    pointers.push_back(string.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

started_run::started_run(const std::filesystem::path& working_directory,
                         const std::vector<std::string>& arguments,
                         const posix_run_options& options) {
  int out_pipe[2];
  int err_pipe[2];
  make_pipe(out_pipe);
  make_pipe(err_pipe);
  // Only root can become another user; anyone else runs the program as themselves.
  const bool switch_user =
      ::geteuid() == 0 && (options.user.has_value() || options.as_unprivileged_user);
  const user_identity user = options.user.value_or(user_identity{nobody_id, nobody_id, {}});

  // The order is wrapper, emulator, program, arguments. execve takes the first of these as a path
  // and does no PATH search, hence the wrapper's full path.
  std::vector<std::string> command = options.wrapper;
  const std::vector<std::string> emulator{SCRAMBLE_EMULATOR};
  command.insert(command.end(), emulator.begin(), emulator.end());
  command.push_back(switch_user ? copy_for_unprivileged_user(program_under_test())
                                : program_under_test());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers_to(command);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  if (options.preload) {
    // By name, from a library path: LD_PRELOAD takes a space as the end of a path.
    const fs::path library =
        switch_user ? copy_for_unprivileged_user(*options.preload) : *options.preload;
    const std::string name = "LD_PRELOAD=" + library.filename().string();
    const std::string path = "LD_LIBRARY_PATH=" + library.parent_path().string();
    if (emulator.empty()) {
      environment.push_back(name);
      environment.push_back(path);
    } else {
      // The library is the emulated program's, not the emulator's own.
      environment.push_back("QEMU_SET_ENV=" + name + "," + path);
    }
  }
  std::vector<char*> envp = pointers_to(environment);

  // Everything that allocates memory, such as the argument lists and the copies for another user,
  // is done by now, because the child may not allocate.
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // Blocked and ignored signals survive exec, so the test runner's settings would otherwise
    // reach the program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      ::signal(signal_number, SIG_DFL);
    }
    // Has to follow the reset above, which would undo it.
    for (const int signal_number : options.ignored_signals) {
      ::signal(signal_number, SIG_IGN);
    }
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (const auto& [child, parent] : options.descriptors) {
      // dup2 onto itself would leave the descriptor to be closed at exec.
      if (child == parent) {
        ::fcntl(child, F_SETFD, 0);
      } else {
        ::dup2(parent, child);
      }
    }
    // A run that a test ends with a signal leaves no core file among the files it checks.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (options.output_unread) {
      ::close(out_pipe[0]);
    }
    // Reading standard input gives end of file at once instead of waiting on the test runner's
    // input.
    const int no_input = ::open("/dev/null", O_RDONLY);
    ::dup2(no_input, STDIN_FILENO);
    // Done before the change of user, so the directory need not be reachable for that user. A
    // failed setup step ends with 127, which the test sees as the exit status.
    if (::chdir(working_directory.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.file_size_limit) {
      // Soft and hard limit are the same, so an unprivileged program cannot raise it again.
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.umask) {
      ::umask(*options.umask);
    }
    // The user ID goes last: once it is given up, the process may no longer change its groups. An
    // empty group list drops root's supplementary groups.
    if (switch_user && (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
                        ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now, or wait() would never see end of file. With the
  // read end closed here and in the child, a write to standard output raises SIGPIPE, or fails
  // with EPIPE where that is ignored.
  if (options.output_unread) {
    ::close(out_pipe[0]);
  } else {
    out_ = out_pipe[0];
  }
  err_ = err_pipe[0];
}

// A run that was not waited for, as when a test fails early, is killed and reaped here, and wait()
// closes its pipes.
started_run::~started_run() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// Reads until both pipes are closed and only then reaps: a program that fills a pipe nobody
// empties would block and never end. Call it once, since pid_ is -1 afterwards and waitpid would
// take that as any child.
run_result started_run::wait() {
  run_result result;
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    // Any event counts, not just POLLIN: a hang-up without data must lead to the read that finds
    // end of file.
    if (fds[0].revents != 0) {
      append_available(out_, result.out);
    }
    if (fds[1].revents != 0) {
      append_available(err_, result.err);
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // An exit with 3 gives exit_status 3 and signal 0; a death by SIGKILL leaves exit_status at -1
  // and sets signal to 9.
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

run_result run_scramble(const std::filesystem::path& working_directory,
                        const std::vector<std::string>& arguments,
                        const posix_run_options& options) {
  return started_run(working_directory, arguments, options).wait();
}

bool runs_emulated() {
  // SCRAMBLE_EMULATOR expands to the items of a braced list, none when the program runs directly.
  return !std::vector<std::string>{SCRAMBLE_EMULATOR}.empty();
}

namespace {

// Whether an ELF program of this class (its header and segment types) names a loader.
template <typename header_type, typename segment_type>
bool names_a_loader(std::ifstream& program) {
  header_type header{};
  program.seekg(0);
  if (!program.read(reinterpret_cast<char*>(&header), sizeof header)) {
    throw std::runtime_error("cut short: " + program_under_test());
  }
  for (std::uint64_t index = 0; index < header.e_phnum; ++index) {
    segment_type segment{};
    program.seekg(static_cast<std::streamoff>(header.e_phoff + index * header.e_phentsize));
    if (!program.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
      throw std::runtime_error("cut short: " + program_under_test());
    }
    if (segment.p_type == PT_INTERP) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A program that names a loader (PT_INTERP) is started by it, and the loader loads LD_PRELOAD.
// The program is this build's, of the tests' own class and byte order.
bool program_loads_libraries() {
  static const bool dynamic = [] {
    std::ifstream program(program_under_test(), std::ios::binary);
    unsigned char identity[EI_NIDENT]{};
    if (!program.read(reinterpret_cast<char*>(identity), sizeof identity) ||
        std::memcmp(identity, ELFMAG, SELFMAG) != 0) {
      throw std::runtime_error("not an ELF program: " + program_under_test());
    }
    return identity[EI_CLASS] == ELFCLASS32 ? names_a_loader<Elf32_Ehdr, Elf32_Phdr>(program)
                                            : names_a_loader<Elf64_Ehdr, Elf64_Phdr>(program);
  }();
  return dynamic;
}

std::optional<fs::path> place_for_unprivileged_runs() {
  // Without root there is no change of user, so the temporary directory will do.
  if (::geteuid() != 0) {
    return fs::temp_directory_path();
  }
  std::error_code no_temporary_directory;
  for (const fs::path& candidate :
       {fs::temp_directory_path(no_temporary_directory), fs::path("/tmp"), fs::path("/var/tmp")}) {
    // A failed lookup of the temporary directory gives an empty path, which is passed over.
    if (!candidate.empty() && others_may_search_down_to(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

run_result run_scramble(const std::filesystem::path& working_directory,
                        const std::vector<std::string>& arguments) {
  return run_scramble(working_directory, arguments, posix_run_options{});
}
