// Times whole commands against each other on a busy machine. Every round runs each command
// once, the order rotated from one round to the next, so that a quiet or a loaded moment of
// the machine falls on all of them alike; each command's median over the rounds is printed.
//
// Usage: alternating_runs [--pause SECONDS] ROUNDS COMMAND [COMMAND...]
//   COMMAND:  -- LABEL [!PATH]... [>PATH] PROGRAM [ARGUMENT...]
//   !PATH     removed before each run, outside the time measured
//   >PATH     the command's standard output, created or truncated inside the time measured,
//             as a shell's redirection would be
//   --pause   waits that long before every run, so that each run meets memory that the system
//             has had time to give back (on a virtual machine, to its host)
//
// Prints one line per command: LABEL MEDIAN Q1 Q3 PEAK, the times in seconds, PEAK the largest
// resident set of any of its runs in KiB, as the kernel reports it: a child started here never
// reads below this program's own few MiB. One untimed round comes first. The programs are
// started without a shell; one that exits with another status than 0 stops everything.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct command {
  std::string label;
  std::vector<std::string> removed_before_run;
  std::string standard_output;
  std::vector<std::string> arguments;
  std::vector<double> seconds;
  long peak_kib = 0;
};

struct run_result {
  double seconds;
  long peak_kib;
};

std::optional<std::vector<command>> parse_commands(int argc, char** argv, int first) {
  std::vector<command> commands;
  for (int index = first; index < argc; ++index) {
    const std::string word = argv[index];
    if (word == "--") {
      if (index + 1 >= argc) {
        return std::nullopt;
      }
      commands.emplace_back();
      commands.back().label = argv[++index];
    } else if (commands.empty()) {
      return std::nullopt;
    } else if (commands.back().arguments.empty() && word.starts_with('!')) {
      commands.back().removed_before_run.push_back(word.substr(1));
    } else if (commands.back().arguments.empty() && word.starts_with('>')) {
      commands.back().standard_output = word.substr(1);
    } else {
      commands.back().arguments.push_back(word);
    }
  }
  const bool complete = !commands.empty() && std::ranges::none_of(commands, [](const command& c) {
    return c.arguments.empty();
  });
  return complete ? std::optional(std::move(commands)) : std::nullopt;
}

std::optional<run_result> run_once(const command& command) {
  for (const std::string& path : command.removed_before_run) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      std::perror(path.c_str());
      return std::nullopt;
    }
  }
  std::vector<char*> arguments;
  for (const std::string& argument : command.arguments) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!command.standard_output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, command.standard_output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawn_error =
      ::posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    std::fprintf(stderr, "%s: cannot start %s\n", command.label.c_str(), arguments[0]);
    return std::nullopt;
  }
  int status = 0;
  struct rusage usage;
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return std::nullopt;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: failed\n", command.label.c_str());
    return std::nullopt;
  }
  return run_result{elapsed.count(), usage.ru_maxrss};
}

double quantile(std::vector<double> values, double fraction) {
  std::ranges::sort(values);
  const double position = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double weight = position - static_cast<double>(below);
  return values[below] * (1 - weight) + values[above] * weight;
}

int usage() {
  std::fputs(
      "usage: alternating_runs [--pause SECONDS] ROUNDS -- LABEL [!PATH]... [>PATH] PROGRAM "
      "[ARGUMENT...] [-- ...]\n",
      stderr);
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  double pause_seconds = 0;
  if (next + 1 < argc && std::string(argv[next]) == "--pause") {
    pause_seconds = std::strtod(argv[next + 1], nullptr);
    next += 2;
  }
  if (next >= argc) {
    return usage();
  }
  const long rounds = std::strtol(argv[next], nullptr, 10);
  std::optional<std::vector<command>> commands = parse_commands(argc, argv, next + 1);
  if (rounds < 1 || !commands) {
    return usage();
  }
  const std::size_t count = commands->size();
  for (long round = -1; round < rounds; ++round) {
    for (std::size_t step = 0; step < count; ++step) {
      command& command = (*commands)[(static_cast<std::size_t>(round + 1) + step) % count];
      std::this_thread::sleep_for(std::chrono::duration<double>(pause_seconds));
      const std::optional<run_result> result = run_once(command);
      if (!result) {
        return EXIT_FAILURE;
      }
      if (round >= 0) {
        command.seconds.push_back(result->seconds);
        command.peak_kib = std::max(command.peak_kib, result->peak_kib);
      }
    }
  }
  for (const command& command : *commands) {
    std::printf("%s %.9f %.9f %.9f %ld\n", command.label.c_str(), quantile(command.seconds, 0.5),
                quantile(command.seconds, 0.25), quantile(command.seconds, 0.75), command.peak_kib);
  }
  return EXIT_SUCCESS;
}
