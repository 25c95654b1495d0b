#include "launcher_posix.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

// The program under test: SCRAMBLE_PROGRAM from the environment, such as an installed copy,
// else the one this build made. Absolute, as the run starts in another directory.
const std::string& program_under_test() {
  static const std::string program = [] {
    const char* chosen = std::getenv("SCRAMBLE_PROGRAM");
    return fs::absolute(chosen != nullptr && *chosen != '\0' ? chosen : SCRAMBLE_EXECUTABLE)
        .string();
  }();
  return program;
}

// A copy of the program that an unprivileged user may run: the build tree, or an installed
// tree, may sit in a directory that only its owner can search. Made once, removed at exit.
const std::string& program_for_unprivileged_user() {
  static const std::string copy = [] {
    const std::optional<fs::path> parent = place_for_unprivileged_runs();
    if (!parent) {
      throw std::runtime_error("no directory that every user may search");
    }
    static const sandbox place(*parent);
    fs::permissions(place.path(), static_cast<fs::perms>(0755));
    const fs::path program = place / "scramble";
    fs::copy_file(program_under_test(), program);
    fs::permissions(program, static_cast<fs::perms>(0755));
    return program.string();
  }();
  return copy;
}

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

}  // namespace

started_run::started_run(const std::filesystem::path& working_directory,
                         const std::vector<std::string>& arguments,
                         const posix_run_options& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const bool drop_root = options.as_unprivileged_user && ::geteuid() == 0;
  std::vector<std::string> command{SCRAMBLE_EMULATOR};
  command.push_back(drop_root ? program_for_unprivileged_user() : program_under_test());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    const int no_input = ::open("/dev/null", O_RDONLY);
    ::dup2(no_input, STDIN_FILENO);
    if (::chdir(working_directory.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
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
    if (drop_root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

started_run::~started_run() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

run_result started_run::wait() {
  run_result result;
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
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
  return !std::vector<std::string>{SCRAMBLE_EMULATOR}.empty();
}

std::optional<fs::path> place_for_unprivileged_runs() {
  if (::geteuid() != 0) {
    return fs::temp_directory_path();
  }
  std::error_code no_temporary_directory;
  for (const fs::path& candidate :
       {fs::temp_directory_path(no_temporary_directory), fs::path("/tmp"), fs::path("/var/tmp")}) {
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
