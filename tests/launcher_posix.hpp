#pragma once

// POSIX means of making a run fail for real, also when the tests run as root.

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher.hpp"

// The user without privileges that root runs the program as: "nobody", also its group.
constexpr uid_t nobody_id = 65534;

struct user_identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary groups
};

struct posix_run_options {
  std::optional<rlim_t> file_size_limit;
  std::optional<rlim_t> address_space_limit;
  std::optional<mode_t> umask;
  bool as_unprivileged_user = false;     // when root, run as "nobody"
  std::optional<user_identity> user;     // when root, run as this user
  std::vector<std::string> environment;  // NAME=value, added to the test's own
  std::vector<std::string> wrapper;      // a command that runs the program, by its full path
  std::optional<std::string> preload;    // a library loaded into the program first
  // Descriptors the program starts with besides its standard ones: (its number, ours).
  std::vector<std::pair<int, int>> descriptors;
  bool output_unread = false;        // standard output is a pipe that nobody reads
  std::vector<int> ignored_signals;  // as a caller ignores them, such as nohup SIGHUP
};

// A run that has started and not yet been waited for. It starts with every signal but those
// ignored_signals names at its default action and none blocked, whatever the test runner set.
class started_run {
 public:
  started_run(const std::filesystem::path& working_directory,
              const std::vector<std::string>& arguments, const posix_run_options& options);
  started_run(const started_run&) = delete;
  started_run& operator=(const started_run&) = delete;
  ~started_run();

  pid_t pid() const { return pid_; }
  run_result wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

run_result run_scramble(const std::filesystem::path& working_directory,
                        const std::vector<std::string>& arguments,
                        const posix_run_options& options);

// Whether the program runs through an emulator, which keeps some limits for itself.
bool runs_emulated();

// Whether the program under test is linked dynamically, so that a library can be preloaded into
// it: a static one has no loader to load it.
bool program_loads_libraries();

// Where to prepare the files of a run as_unprivileged_user, so that the user it runs as may
// reach them: when root, a directory that every user may search, else the temporary
// directory. Empty when root finds no such directory.
std::optional<std::filesystem::path> place_for_unprivileged_runs();
