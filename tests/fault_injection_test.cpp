// Runs with fault_injection.c preloaded: every system call made to fail in turn, file systems
// without unnamed files or links, another process that puts its own file under the output's
// name during a run, and signals that end a run while its new file exists.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher_posix.hpp"
#include "linux_files.hpp"
#include "posix_files.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

const std::string text = "Some text that must never be lost.\n";

// The calls that the library logged, one a line, in the order they were made.
std::vector<std::string> calls_logged_in(const fs::path& log) {
  std::ifstream file(log, std::ios::binary);
  std::vector<std::string> calls;
  for (std::string line; std::getline(file, line);) {
    calls.push_back(line);
  }
  return calls;
}

// The file being written, seen from outside the run: an unnamed file, or one under a
// temporary name, in the sandbox.
bool is_writing_new_file(pid_t pid, const fs::path& directory) {
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with(directory.string() + "/") &&
        (target.find("/.scrmb") != std::string::npos || target.ends_with(" (deleted)"))) {
      return true;
    }
  }
  return false;
}

// Standard error of a run that a signal ended, less the one line in which qemu reports a
// signal whose default action dumps core ("qemu: uncaught target signal 3 (Quit) - core
// dumped"): the emulator's own words, not the program's.
std::string program_errors(const std::string& err, int signal_number) {
  const std::string report = "qemu: uncaught target signal " + std::to_string(signal_number) + " (";
  if (runs_emulated() && err.starts_with(report) && err.find('\n') == err.size() - 1) {
    return "";
  }
  return err;
}

TEST(Signals, TerminationLeavesNoFileBehind) {
  // Large enough that writing and syncing it outlasts any delay in delivering the signal.
  const std::string large = expected::all_byte_values(std::size_t{64} << 20);
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    bool unnamed;
  };
  const row rows[] = {
      {"in place", {"f"}, true},
      {"a new output", {"f", "out"}, true},
      {"in place, without unnamed files", {"f"}, false},
      {"a new output, without unnamed files", {"f", "out"}, false},
  };
  for (const row& r : rows) {
    if (!r.unnamed && why_no_preloaded_library()) {
      continue;  // no file system without unnamed files can be feigned
    }
    std::vector<int> signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};
    if (r.unnamed) {
      signals.push_back(SIGKILL);  // nothing to clean up: the new file has no name
    }
    for (const int signal_number : signals) {
      SCOPED_TRACE(std::string(r.name) + ", signal " + std::to_string(signal_number));
      const sandbox box;
      box.write("f", large);
      posix_run_options options;
      if (!r.unnamed) {
        options.preload = SCRAMBLE_FAULT_INJECTION;
        options.environment = {"SCRAMBLE_NO_TMPFILE=1"};
      }
      started_run run(box.path(), r.arguments, options);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool writing = false;
      while (!writing && std::chrono::steady_clock::now() < deadline) {
        writing = is_writing_new_file(run.pid(), box.path());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ASSERT_TRUE(writing) << "the run was never seen with its new file open";
      ::kill(run.pid(), signal_number);
      const run_result result = run.wait();
      EXPECT_EQ(result.signal, signal_number);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(program_errors(result.err, signal_number), "");
      const file_tree after = box.contents();
      EXPECT_EQ(after.size(), 1u);
      EXPECT_TRUE(after.count("f") == 1 && after.at("f") == large) << "the original changed";
    }
  }
}

// How a file is written where it stands, and what is made to fail meanwhile.
enum class standing_write { rewrite_in_place, through_a_descriptor };
enum class standing_check { each_call_failing, undo_failing };

void PrintTo(standing_write where, std::ostream* out) {
  *out << (where == standing_write::rewrite_in_place ? "RewriteInPlace" : "ThroughADescriptor");
}

void PrintTo(standing_check what, std::ostream* out) {
  *out << (what == standing_check::each_call_failing ? "EachCallFailing" : "UndoFailing");
}

// Every system call of a run, from the opening of its input on, made to fail in turn: the run
// either ends with status 0 and exactly what a run without failures leaves (content, modes,
// access lists), or with status 1, the right message, and every file as it was.
class FaultInjection : public ::testing::TestWithParam<std::tuple<standing_write, standing_check>> {
 protected:
  void SetUp() override {
    if (const auto why = why_no_preloaded_library(); why) {
      GTEST_SKIP() << *why;
    }
    fs::permissions(logs.path(), fs::perms::all);
  }

  // A file that the run is given open as its descriptor 3, to write through /dev/fd/3.
  struct descriptor_file {
    std::string name;
    int flags;
    off_t position;
  };

  struct scenario {
    const char* name;
    file_tree before;
    std::vector<std::string> arguments;
    file_tree after;
    bool replaces_existing_file;
    std::vector<std::string> environment;
    bool directory_read_only = false;  // as an unprivileged user: rewritten where it is
    bool access_list = false;
    std::optional<descriptor_file> descriptor = std::nullopt;
    int error = EIO;                   // what the failed call reports
    mode_t mode = 0644;                // of every file before the run
    bool termination_ignored = false;  // the run starts with SIGTERM ignored, as by nohup
  };

  struct snapshot {
    file_tree files;
    std::map<std::string, mode_t> modes;
    std::map<std::string, std::optional<std::string>> access_lists;
    bool operator==(const snapshot&) const = default;
  };

  static snapshot take(const sandbox& box) {
    snapshot taken{box.contents(), {}, {}};
    for (const auto& [name, content] : taken.files) {
      taken.modes[name] = mode_of(box / name);
      taken.access_lists[name] = access_list_of(box / name);
    }
    return taken;
  }

  static void prepare(const sandbox& box, const scenario& s) {
    box.create(s.before);
    for (const auto& [name, content] : s.before) {
      if (s.directory_read_only) {
        give_to_unprivileged(box / name);
      }
      // After the owner, whose change clears the set-ID bits.
      ASSERT_EQ(::chmod((box / name).c_str(), s.mode), 0);
    }
    if (s.access_list) {
      ASSERT_TRUE(run_command("/usr/bin/setfacl -m u:nobody:rw,g::--- " + quoted(box / "f")));
    }
    if (s.directory_read_only) {
      give_to_unprivileged(box.path());
      fs::permissions(box.path(), static_cast<fs::perms>(0555));
    }
  }

  // The scenario's descriptor, opened as the run is to find it, or -1.
  static int open_descriptor(const sandbox& box, const scenario& s) {
    if (!s.descriptor) {
      return -1;
    }
    const int fd = ::open((box / s.descriptor->name).c_str(), s.descriptor->flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, s.descriptor->position, SEEK_SET), s.descriptor->position);
    return fd;
  }

  // What the process that handed the run its descriptor writes next lands where it would have
  // landed had the run written `written` bytes and nothing else.
  static void expect_next_write_after(const sandbox& box, const scenario& s, int fd,
                                      std::size_t written) {
    if (fd < 0) {
      return;
    }
    const std::string before = box.read(s.descriptor->name).value_or("");
    const std::string next = "next\n";
    ASSERT_EQ(::write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
    ::close(fd);
    const std::size_t at = (s.descriptor->flags & O_APPEND) != 0
                               ? before.size()
                               : static_cast<std::size_t>(s.descriptor->position) + written;
    std::string expected = before;
    expected.resize(std::max(expected.size(), at + next.size()));
    expected.replace(at, next.size(), next);
    const std::string after = box.read(s.descriptor->name).value_or("");
    EXPECT_TRUE(after == expected) << "the next write landed at " << after.find(next) << ", not at "
                                   << at << ", in a file of " << after.size() << " bytes";
  }

  static run_result run(const sandbox& box, const scenario& s, std::vector<std::string> environment,
                        int descriptor) {
    posix_run_options options = s.directory_read_only ? unprivileged() : posix_run_options{};
    environment.insert(environment.end(), s.environment.begin(), s.environment.end());
    environment.push_back("SCRAMBLE_FAULT_ARM=" + s.arguments.front());
    options.environment = environment;
    options.preload = SCRAMBLE_FAULT_INJECTION;
    if (descriptor >= 0) {
      options.descriptors = {{3, descriptor}};
    }
    if (s.termination_ignored) {
      options.ignored_signals = {SIGTERM};
    }
    run_result result = run_scramble(box.path(), s.arguments, options);
    fs::permissions(box.path(), fs::perms::owner_all);
    return result;
  }

  // The calls of a run without failures, and what it leaves.
  std::vector<std::string> calls_of(const scenario& s, snapshot& left) {
    const sandbox box(place_unprivileged_can_reach());
    const fs::path log = logs / "calls";
    fs::remove(log);
    prepare(box, s);
    const int fd = open_descriptor(box, s);
    expect_clean_success(run(box, s, {"SCRAMBLE_FAULT_LOG=" + log.string()}, fd));
    EXPECT_EQ(box.contents(), s.after);
    left = take(box);
    expect_next_write_after(box, s, fd, s.before.at(s.arguments.front()).size());
    return calls_logged_in(log);
  }

  void check(const scenario& s) {
    SCOPED_TRACE(s.name);
    snapshot succeeded;
    const std::vector<std::string> calls = calls_of(s, succeeded);
    ASSERT_FALSE(calls.empty());
    // An output takes its name only once its content is on disk. A file that already existed
    // is synced again under its new name after the rename, and then the directory; a new output
    // asks no more after it has its name.
    const auto named = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call == "linkat" || call == "renameat" || call == "renameat2";
    });
    const bool synced_first = std::find(calls.begin(), named, "fsync") != named;
    const auto synced_after = std::count(named, calls.end(), "fsync");
    if (s.directory_read_only) {
      EXPECT_TRUE(std::find(calls.begin(), calls.end(), "fsync") != calls.end());
    } else if (named == calls.end()) {
      EXPECT_EQ(synced_after, 0) << "a write through a descriptor was synced";
    } else {
      EXPECT_TRUE(synced_first) << "named before its content was synced";
      EXPECT_EQ(synced_after, s.replaces_existing_file ? 2 : 0)
          << "after the rename, the file under its new name and then the directory are synced";
    }

    const std::string& input = s.arguments.front();
    const std::string& output = s.arguments.back();
    // Each call fails unmade, and then made, as a network file system reports a call whose
    // reply was lost.
    for (std::size_t failure = 0; failure < 2 * calls.size(); ++failure) {
      const std::size_t call = failure % calls.size() + 1;
      const bool made = failure >= calls.size();
      SCOPED_TRACE("failing call " + std::to_string(call) + ", " + calls[call - 1] +
                   (made ? ", made" : ", unmade"));
      std::vector<std::string> environment = failing("SCRAMBLE_FAULT_", call, made);
      environment.push_back("SCRAMBLE_FAULT_ERROR=" + std::to_string(s.error));
      (void)run_to_the_end(s, environment, succeeded,
                           {expected::write_failure(output), expected::missing_file(input),
                            expected::read_failure(input), expected::memory(input)});
    }
  }

  // The undo of a write that failed, failed in its turn at each of its calls: call N of the
  // write fails, unmade and made, and then, in a run for each, every call M > N that the run
  // makes once N has failed, unmade and made. The undo is taken again after a failure, so the
  // run still ends with the file put back and synced, or at worst with the new bytes in whole.
  void check_undo(const scenario& s) {
    SCOPED_TRACE(s.name);
    snapshot succeeded;
    const std::vector<std::string> calls = calls_of(s, succeeded);
    const auto first_write = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call == "write" || call == "pwrite";
    });
    ASSERT_NE(first_write, calls.end());
    const std::vector<std::string> write_failure{expected::write_failure(s.arguments.back())};
    const fs::path log = logs / "calls";
    std::size_t undone = 0;
    for (auto call = static_cast<std::size_t>(first_write - calls.begin()) + 1;
         call <= calls.size(); ++call) {
      for (const bool made : {false, true}) {
        SCOPED_TRACE("failing call " + std::to_string(call) + ", " + calls[call - 1] +
                     (made ? ", made" : ", unmade"));
        std::vector<std::string> environment = failing("SCRAMBLE_FAULT_", call, made);
        environment.push_back("SCRAMBLE_FAULT_ERROR=" + std::to_string(s.error));
        environment.push_back("SCRAMBLE_FAULT_LOG=" + log.string());
        fs::remove(log);
        if (run_to_the_end(s, environment, succeeded, write_failure) == 0) {
          continue;  // the write was over, and its new bytes stay: nothing to undo
        }
        ++undone;
        const std::vector<std::string> undoing = calls_logged_in(log);
        expect_synced_at_the_end(s, undoing, 1, {call});
        for (std::size_t again = call + 1; again <= undoing.size(); ++again) {
          for (const bool made_again : {false, true}) {
            SCOPED_TRACE("then call " + std::to_string(again) + ", " + undoing[again - 1] +
                         (made_again ? ", made" : ", unmade"));
            std::vector<std::string> twice = environment;
            for (std::string& variable : failing("SCRAMBLE_FAULT_AGAIN_", again, made_again)) {
              twice.push_back(std::move(variable));
            }
            fs::remove(log);
            const int status = run_to_the_end(s, twice, succeeded, write_failure);
            expect_synced_at_the_end(s, calls_logged_in(log), status, {call, again});
          }
        }
      }
    }
    EXPECT_GT(undone, 0u) << "no failure of the write was undone";
  }

  // SIGTERM at each call of a run that its caller started with SIGTERM ignored: the run goes
  // on as if none had come, whatever it does meanwhile to remove a temporary name.
  void check_ignored_termination(scenario s) {
    SCOPED_TRACE(s.name);
    s.termination_ignored = true;
    snapshot succeeded;
    const std::vector<std::string> calls = calls_of(s, succeeded);
    for (std::size_t call = 1; call <= calls.size(); ++call) {
      SCOPED_TRACE("SIGTERM before call " + std::to_string(call) + ", " + calls[call - 1]);
      const sandbox box(place_unprivileged_can_reach());
      prepare(box, s);
      const int fd = open_descriptor(box, s);
      const run_result result = run(box, s, {"SCRAMBLE_SIGNAL_AT=" + std::to_string(call)}, fd);
      if (fd >= 0) {
        ::close(fd);
      }
      EXPECT_EQ(result.signal, 0);
      expect_clean_success(result);
      EXPECT_TRUE(take(box) == succeeded);
    }
  }

  // Every call from the Nth on failed, for each N, as a disk that has failed for good fails
  // them, so that no undo can help: the run reports success only with exactly what a run
  // without failures leaves, else it fails with its message. A file that is replaced by a new
  // one keeps its bytes and mode whatever fails; only the new file, whose temporary name can
  // no longer go, may stay beside it.
  void check_failing_for_good(const scenario& s) {
    SCOPED_TRACE(s.name);
    snapshot succeeded;
    const std::vector<std::string> calls = calls_of(s, succeeded);
    const bool rewritten_where_it_stands = s.directory_read_only || s.descriptor.has_value();
    std::size_t failed = 0;
    for (std::size_t from = 1; from <= calls.size(); ++from) {
      SCOPED_TRACE("every call failing from call " + std::to_string(from) + ", " + calls[from - 1]);
      const sandbox box(place_unprivileged_can_reach());
      prepare(box, s);
      const snapshot before = take(box);
      const int fd = open_descriptor(box, s);
      const run_result result = run(box, s, {"SCRAMBLE_FAULT_FROM=" + std::to_string(from)}, fd);
      if (fd >= 0) {
        ::close(fd);
      }
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.err, "");
      if (result.exit_status == 0) {
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(take(box) == succeeded) << "success reported for what a run does not leave";
        continue;
      }
      ++failed;
      EXPECT_EQ(result.exit_status, 1);
      const std::string& input = s.arguments.front();
      const std::vector<std::string> failures{
          expected::write_failure(s.arguments.back()), expected::missing_file(input),
          expected::read_failure(input), expected::memory(input)};
      EXPECT_TRUE(std::find(failures.begin(), failures.end(), result.out) != failures.end())
          << result.out;
      if (!rewritten_where_it_stands) {
        EXPECT_TRUE(without_temporary_names(take(box)) == before)
            << "a file changed although the run failed";
      }
    }
    EXPECT_GT(failed, 0u) << "no run failed";
  }

  static snapshot without_temporary_names(snapshot taken) {
    std::erase_if(taken.files, [](const auto& file) { return file.first.starts_with(".scrmb"); });
    std::erase_if(taken.modes, [](const auto& file) { return file.first.starts_with(".scrmb"); });
    std::erase_if(taken.access_lists,
                  [](const auto& file) { return file.first.starts_with(".scrmb"); });
    return taken;
  }

  // SIGTERM at each call of a run: it either ends the run with every file as it was, or, once
  // the change is made, waits until the run has ended with status 0. A run that has changed
  // the file and then ends as interrupted would make the user's retry undo it.
  void check_signals(const scenario& s) {
    SCOPED_TRACE(s.name);
    snapshot succeeded;
    const std::vector<std::string> calls = calls_of(s, succeeded);
    std::size_t interrupted = 0;
    for (std::size_t call = 1; call <= calls.size(); ++call) {
      SCOPED_TRACE("SIGTERM before call " + std::to_string(call) + ", " + calls[call - 1]);
      const sandbox box(place_unprivileged_can_reach());
      prepare(box, s);
      const snapshot before = take(box);
      const int fd = open_descriptor(box, s);
      std::vector<std::string> environment{"SCRAMBLE_SIGNAL_AT=" + std::to_string(call)};
      const run_result result = run(box, s, environment, fd);
      if (fd >= 0) {
        ::close(fd);
      }
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, "");
      if (result.signal == SIGTERM) {
        ++interrupted;
        EXPECT_TRUE(take(box) == before) << "the run ended as interrupted after the change";
      } else {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(take(box) == succeeded);
      }
    }
    EXPECT_GT(interrupted, 0u) << "no signal ended the run";
  }

  // The variables that fail call `call`, counted from 1, unmade or made: those of the first
  // failure or of the second, as `prefix` says.
  static std::vector<std::string> failing(const std::string& prefix, std::size_t call, bool made) {
    std::vector<std::string> variables{prefix + "AT=" + std::to_string(call)};
    if (made) {
      variables.push_back(prefix + "LATE=1");
    }
    return variables;
  }

  // A run of `s` in a fresh sandbox, which ends with status 0 and exactly what a run without
  // failures leaves (content, modes, access lists, the descriptor's position), or with status 1,
  // one of `failures` on standard output, and every file as it was. Returns its status.
  int run_to_the_end(const scenario& s, const std::vector<std::string>& environment,
                     const snapshot& succeeded, const std::vector<std::string>& failures) {
    const sandbox box(place_unprivileged_can_reach());
    prepare(box, s);
    const snapshot before = take(box);
    const int fd = open_descriptor(box, s);
    const run_result result = run(box, s, environment, fd);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, "");
    if (result.exit_status == 0) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(box.contents(), s.after);
      EXPECT_TRUE(take(box) == succeeded)
          << "a mode or an access list differs from a run without failures";
      expect_next_write_after(box, s, fd, s.before.at(s.arguments.front()).size());
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_TRUE(std::find(failures.begin(), failures.end(), result.out) != failures.end())
          << result.out;
      EXPECT_TRUE(take(box) == before) << "a file changed although the run failed";
      expect_next_write_after(box, s, fd, 0);
    }
    return result.exit_status;
  }

  // The file's last change, by the undo or by the write, is followed by a sync that did not
  // fail: else a crash right after the run could leave other bytes than its status tells. A
  // write through a descriptor that succeeds asks no more of the disk than any write.
  static void expect_synced_at_the_end(const scenario& s, const std::vector<std::string>& calls,
                                       int status, const std::vector<std::size_t>& failed) {
    if (status == 0 && s.descriptor) {
      return;
    }
    const auto last_change =
        std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
          return call == "write" || call == "pwrite" || call == "ftruncate" || call == "fchmod";
        });
    ASSERT_NE(last_change, calls.rend());
    bool synced = false;
    for (auto call = static_cast<std::size_t>(calls.rend() - last_change) + 1; call <= calls.size();
         ++call) {
      synced = synced || (calls[call - 1] == "fsync" &&
                          std::find(failed.begin(), failed.end(), call) == failed.end());
    }
    EXPECT_TRUE(synced) << "the last change to the file is not synced";
  }

  static std::vector<scenario> rewritten_where_it_is();
  static std::vector<scenario> written_through_a_descriptor();

  sandbox logs{place_unprivileged_can_reach()};
};

TEST_F(FaultInjection, ReplacingAFile) {
  const std::string content = expected::all_byte_values(3000);
  check({"in place", {{"f", content}}, {"f"}, {{"f", scrambled(content)}}, true, {}});
  check({"over an existing output",
         {{"f", content}, {"out", text}},
         {"f", "out"},
         {{"f", content}, {"out", scrambled(content)}},
         true,
         {}});
  check({"a new output",
         {{"f", content}},
         {"f", "out"},
         {{"f", content}, {"out", scrambled(content)}},
         false,
         {}});
  check({"in place, without unnamed files",
         {{"f", content}},
         {"f"},
         {{"f", scrambled(content)}},
         true,
         {"SCRAMBLE_NO_TMPFILE=1"}});
  check({"a new output, without unnamed files",
         {{"f", content}},
         {"f", "out"},
         {{"f", content}, {"out", scrambled(content)}},
         false,
         {"SCRAMBLE_NO_TMPFILE=1"}});
  // Links, but no rename that refuses to replace: the second link takes the name, and the
  // temporary one goes.
  check({"a new output, without unnamed files or renames that refuse to replace",
         {{"f", content}},
         {"f", "out"},
         {{"f", content}, {"out", scrambled(content)}},
         false,
         {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_NOREPLACE=1"}});
  // The same, on a kernel that lacks such renames altogether (before Linux 3.15).
  check({"a new output, without unnamed files, on a kernel without renames that refuse to replace",
         {{"f", content}},
         {"f", "out"},
         {{"f", content}, {"out", scrambled(content)}},
         false,
         {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_REFUSE=renameat2",
          "SCRAMBLE_REFUSE_ERROR=" + std::to_string(ENOSYS)}});
  // FAT and many FUSE file systems: neither unnamed files nor links.
  check({"a new output, without unnamed files or links",
         {{"f", content}},
         {"f", "out"},
         {{"f", content}, {"out", scrambled(content)}},
         false,
         {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_LINKS=1"}});
  check({"in place, without unnamed files or links",
         {{"f", content}},
         {"f"},
         {{"f", scrambled(content)}},
         true,
         {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_LINKS=1"}});
}

// In a directory that the user cannot write: rewritten where it is, with an undo.
std::vector<FaultInjection::scenario> FaultInjection::rewritten_where_it_is() {
  const std::string content = expected::all_byte_values(3000);
  std::vector<scenario> rows = {
      {"in place", {{"f", content}}, {"f"}, {{"f", scrambled(content)}}, true, {}},
      {"over a shorter output",
       {{"f", content}, {"out", text}},
       {"f", "out"},
       {{"f", content}, {"out", scrambled(content)}},
       true,
       {}},
      {"over a longer output",
       {{"f", text}, {"out", content}},
       {"f", "out"},
       {{"f", text}, {"out", scrambled(text)}},
       true,
       {}},
      // Written by its owner without privileges, which clears the bit: given back by fchmod.
      {"a set-user-ID file in place",
       {{"f", content}},
       {"f"},
       {{"f", scrambled(content)}},
       true,
       {}},
  };
  rows.back().mode = 04755;
  for (scenario& s : rows) {
    s.directory_read_only = true;
  }
  return rows;
}

// `scramble f /dev/fd/3 3<>g`: written where the descriptor stands; a failure puts the bytes,
// the length and the mode back, and leaves the descriptor where it stood.
std::vector<FaultInjection::scenario> FaultInjection::written_through_a_descriptor() {
  const std::string content = expected::all_byte_values(3000);
  const std::string old(6000, 'o');
  struct row {
    const char* name;
    std::string old;
    int flags;
    off_t position;
  };
  const row rows[] = {
      {"inside a longer file", old, O_RDWR, 1000},
      {"past the end of a shorter file", old.substr(0, 2000), O_RDWR, 1000},
      {"appending", old, O_WRONLY | O_APPEND, 0},
  };
  std::vector<scenario> scenarios;
  for (const row& r : rows) {
    std::string written = r.old;
    const std::size_t at =
        (r.flags & O_APPEND) != 0 ? r.old.size() : static_cast<std::size_t>(r.position);
    written.resize(std::max(written.size(), at + content.size()));
    written.replace(at, content.size(), scrambled(content));
    // Written where it stands, as any write through a descriptor: nothing is replaced.
    scenario s{r.name,
               {{"f", content}, {"g", r.old}},
               {"f", "/dev/fd/3"},
               {{"f", content}, {"g", written}},
               false,
               {}};
    s.descriptor = descriptor_file{"g", r.flags, r.position};
    scenarios.push_back(s);
  }
  return scenarios;
}

// Written where the file stands, in a directory that cannot be written or through a
// descriptor: every call made to fail in turn, and the undo of each failed write failed too.
TEST_P(FaultInjection, WritingAFileWhereItStands) {
  const auto [where, what] = GetParam();
  for (const scenario& s : where == standing_write::rewrite_in_place
                               ? rewritten_where_it_is()
                               : written_through_a_descriptor()) {
    if (what == standing_check::each_call_failing) {
      check(s);
    } else {
      check_undo(s);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachWayAndCheck, FaultInjection,
                         ::testing::Combine(::testing::Values(standing_write::rewrite_in_place,
                                                              standing_write::through_a_descriptor),
                                            ::testing::Values(standing_check::each_call_failing,
                                                              standing_check::undo_failing)),
                         [](const ::testing::TestParamInfo<FaultInjection::ParamType>& made) {
                           std::ostringstream name;
                           PrintTo(std::get<0>(made.param), &name);
                           name << '_';
                           PrintTo(std::get<1>(made.param), &name);
                           return name.str();
                         });

TEST_F(FaultInjection, SignalsAtEveryCall) {
  const std::string content = expected::all_byte_values(3000);
  check_signals({"in place", {{"f", content}}, {"f"}, {{"f", scrambled(content)}}, true, {}});
  check_signals({"in place, without unnamed files",
                 {{"f", content}},
                 {"f"},
                 {{"f", scrambled(content)}},
                 true,
                 {"SCRAMBLE_NO_TMPFILE=1"}});
  for (const scenario& s : rewritten_where_it_is()) {
    check_signals(s);
  }
  for (const scenario& s : written_through_a_descriptor()) {
    check_signals(s);
  }
}

TEST_F(FaultInjection, CallsFailingForGood) {
  const std::string content = expected::all_byte_values(3000);
  std::vector<scenario> rows = {
      {"in place", {{"f", content}}, {"f"}, {{"f", scrambled(content)}}, true, {}},
      {"over an existing output",
       {{"f", content}, {"out", text}},
       {"f", "out"},
       {{"f", content}, {"out", scrambled(content)}},
       true,
       {}},
      {"in place, without unnamed files",
       {{"f", content}},
       {"f"},
       {{"f", scrambled(content)}},
       true,
       {"SCRAMBLE_NO_TMPFILE=1"}},
  };
  for (std::vector<scenario> more : {rewritten_where_it_is(), written_through_a_descriptor()}) {
    rows.insert(rows.end(), more.begin(), more.end());
  }
  for (const scenario& s : rows) {
    check_failing_for_good(s);
  }
}

TEST_F(FaultInjection, IgnoredTerminationStaysIgnored) {
  const std::string content = expected::all_byte_values(3000);
  check_ignored_termination(
      {"in place", {{"f", content}}, {"f"}, {{"f", scrambled(content)}}, true, {}});
  check_ignored_termination({"in place, without unnamed files",
                             {{"f", content}},
                             {"f"},
                             {{"f", scrambled(content)}},
                             true,
                             {"SCRAMBLE_NO_TMPFILE=1"}});
  check_ignored_termination({"a new output, without unnamed files",
                             {{"f", content}},
                             {"f", "out"},
                             {{"f", content}, {"out", scrambled(content)}},
                             false,
                             {"SCRAMBLE_NO_TMPFILE=1"}});
}

TEST_F(FaultInjection, CarryingAnAccessList) {
  if (!fs::exists("/usr/bin/setfacl")) {
    GTEST_SKIP() << "setfacl (Debian package acl) is not installed";
  }
  scenario listed{"in place", {{"f", text}}, {"f"}, {{"f", scrambled(text)}}, true, {}};
  listed.access_list = true;
  check(listed);
  // What a file system answers for calls on extended attributes that it does not keep.
  listed.name = "in place, each call failing as unsupported";
  listed.error = ENOTSUP;
  check(listed);
}

// Another process puts a file of its own under the output's name while the run is under way:
// after the run has opened the output, or made the new file for a new output, and before the
// instant of the rename or link that gives the new file the name. The run fails, and their
// file stays as they made it: no success over their file, and none while it holds their bytes.
TEST(AnotherProcess, FilePutUnderTheOutputsNameIsLeftAsTheyMadeIt) {
  if (const auto why = why_no_preloaded_library(); why) {
    GTEST_SKIP() << *why;
  }
  const std::string content = expected::all_byte_values(3000);
  const std::string theirs = "their own edit\n";
  constexpr uid_t writer = 4243;
  constexpr gid_t team = 4242;
  struct row {
    const char* name;
    file_tree before;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // A member of the file's group, who cannot give a new file its owner: rewritten in place,
    // and only the instant after the open comes before the run's own look at the name.
    bool by_group_member = false;
  };
  const row rows[] = {
      {"in place", {{"f", content}}, {"f"}, {}},
      {"in place, without unnamed files", {{"f", content}}, {"f"}, {"SCRAMBLE_NO_TMPFILE=1"}},
      {"in place, without unnamed files or links",
       {{"f", content}},
       {"f"},
       {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_LINKS=1"}},
      {"over an existing output", {{"f", content}, {"out", text}}, {"f", "out"}, {}},
      {"over an existing output, without unnamed files or links",
       {{"f", content}, {"out", text}},
       {"f", "out"},
       {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_LINKS=1"}},
      {"a new output", {{"f", content}}, {"f", "out"}, {}},
      {"a new output, without unnamed files",
       {{"f", content}},
       {"f", "out"},
       {"SCRAMBLE_NO_TMPFILE=1"}},
      {"a new output, without unnamed files or renames that refuse to replace",
       {{"f", content}},
       {"f", "out"},
       {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_NOREPLACE=1"}},
      {"a new output, without unnamed files or links",
       {{"f", content}},
       {"f", "out"},
       {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_LINKS=1"}},
      {"in place, by a member of the file's group", {{"f", content}}, {"f"}, {}, true},
  };
  const sandbox logs(place_unprivileged_can_reach());
  fs::permissions(logs.path(), fs::perms::all);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.by_group_member && ::geteuid() != 0) {
      continue;  // only root can prepare another user's file and run as a member of its group
    }
    const std::string& output = r.arguments.back();
    const auto prepare = [&](const sandbox& box) {
      fs::permissions(box.path(), fs::perms::all);
      box.create(r.before);
      if (r.by_group_member) {
        ASSERT_EQ(::chown((box / "f").c_str(), nobody_id, team), 0);
        ASSERT_EQ(::chmod((box / "f").c_str(), 0666), 0);
      }
    };
    const auto run = [&](const sandbox& box, std::vector<std::string> environment) {
      posix_run_options options;
      if (r.by_group_member) {
        options.user = user_identity{writer, writer, {team}};
      }
      options.preload = SCRAMBLE_FAULT_INJECTION;
      options.environment = r.environment;
      options.environment.push_back("SCRAMBLE_FAULT_ARM=" + r.arguments.front());
      options.environment.insert(options.environment.end(), environment.begin(), environment.end());
      return run_scramble(box.path(), r.arguments, options);
    };

    // Where a run without the other process opens something to write, and where it gives the
    // new file the output's name.
    std::vector<std::string> calls;
    {
      const sandbox box(place_unprivileged_can_reach());
      prepare(box);
      const fs::path log = logs / "calls";
      fs::remove(log);
      expect_clean_success(run(box, {"SCRAMBLE_FAULT_LOG=" + log.string()}));
      calls = calls_logged_in(log);
    }
    const auto first_write = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.ends_with(" for writing");
    });
    ASSERT_NE(first_write, calls.end());
    const auto naming = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
      return call == "renameat" || call == "renameat2" || call == "linkat";
    });
    ASSERT_EQ(naming == calls.rend(), r.by_group_member) << "rewritten in place or not";
    // Calls are counted from 1; the other process acts just before the call it is given.
    const auto from = static_cast<std::size_t>(first_write - calls.begin()) + 2;
    const std::size_t to =
        r.by_group_member ? from : static_cast<std::size_t>(calls.rend() - naming) - 1;
    ASSERT_LE(from, to);

    for (std::size_t call = from; call <= to; ++call) {
      SCOPED_TRACE("their file put there before call " + std::to_string(call) + ", " +
                   calls[call - 1]);
      const sandbox box(place_unprivileged_can_reach());
      prepare(box);
      file_tree expected = r.before;
      expected[output] = theirs;
      expect_clean_failure(
          run(box, {"SCRAMBLE_INTRUDE_AT=" + std::to_string(call),
                    "SCRAMBLE_INTRUDE_NAME=" + output, "SCRAMBLE_INTRUDE_BYTES=" + theirs}),
          expected::write_failure(output));
      EXPECT_EQ(box.contents(), expected);
    }
  }
}

// The new file that is to replace another is readable by no one else while its bytes are
// written, whatever the umask lets a new file have: another process looks at its mode as its
// first byte is written.
TEST(NewFile, IsOnlyTheOwnersWhileItIsWritten) {
  if (const auto why = why_no_preloaded_library("run a command"); why) {
    GTEST_SKIP() << *why;
  }
  const std::string content = expected::all_byte_values(3000);
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  const row rows[] = {
      {"in place", {"f"}, {}},
      {"in place, without unnamed files", {"f"}, {"SCRAMBLE_NO_TMPFILE=1"}},
      {"over an existing output", {"f", "out"}, {}},
      {"over an existing output, without unnamed files", {"f", "out"}, {"SCRAMBLE_NO_TMPFILE=1"}},
  };
  const sandbox logs;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto run = [&](const sandbox& box, std::vector<std::string> environment) {
      box.write("f", content);
      box.write("out", text);
      for (const char* name : {"f", "out"}) {
        ASSERT_EQ(::chmod((box / name).c_str(), 0644), 0);
      }
      posix_run_options options;
      options.preload = SCRAMBLE_FAULT_INJECTION;
      options.umask = 022;
      options.environment = r.environment;
      options.environment.push_back("SCRAMBLE_FAULT_ARM=f");
      options.environment.insert(options.environment.end(), environment.begin(), environment.end());
      expect_clean_success(run_scramble(box.path(), r.arguments, options));
      EXPECT_EQ(box.read(r.arguments.back()), scrambled(content));
      EXPECT_EQ(mode_of(box / r.arguments.back()), 0644u);
    };
    const fs::path log = logs / "calls";
    fs::remove(log);
    {
      const sandbox box;
      run(box, {"SCRAMBLE_FAULT_LOG=" + log.string()});
    }
    const std::vector<std::string> calls = calls_logged_in(log);
    const auto first_write = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call == "write" || call == "pwrite";
    });
    ASSERT_NE(first_write, calls.end());
    // Every descriptor of the run, its file's mode and what it leads to, one a line.
    const fs::path modes = logs / "modes";
    fs::remove(modes);
    const std::string look =
        "for fd in /proc/$PPID/fd/*; do printf '%s %s\\n' \"$(stat -L -c %a \"$fd\")\" "
        "\"$(readlink \"$fd\")\"; done >" +
        quoted(modes);
    const sandbox box;
    run(box, {"SCRAMBLE_RUN_AT=" + std::to_string(first_write - calls.begin() + 1),
              "SCRAMBLE_RUN_COMMAND=" + look});
    std::ifstream listing(modes);
    std::size_t seen = 0;
    for (std::string mode, target; listing >> mode && std::getline(listing >> std::ws, target);) {
      if (target.starts_with(fs::canonical(box.path()).string() + "/") &&
          (target.find("/.scrmb") != std::string::npos || target.ends_with(" (deleted)"))) {
        ++seen;
        EXPECT_EQ(mode, "600") << target;
      }
    }
    EXPECT_EQ(seen, 1u) << "the new file was not seen as its first byte was written";
  }
}

// `scramble f out >> out`, and another program renames a file of the run during the run, which
// then fails: the message must not go into the file that the run left as it was, whatever its
// name is now. Whether standard output is one of the run's files is told by the files that the
// run opened, not by what their names hold when the message is printed.
TEST(AnotherProcess, RenamedFileOfTheRunOnStandardOutputTakesNoMessage) {
  if (const auto why = why_no_preloaded_library("run a command"); why) {
    GTEST_SKIP() << *why;
  }
  const std::string content = expected::all_byte_values(300);
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    std::string standard_output;  // the file open as the run's standard output
    std::string rename;           // the command that renames it
    const char* renamed_at;       // before the first call of this name after the input's open
    const char* failed_at;        // the first call of this name fails, where not null
    file_tree after;
  };
  const row rows[] = {
      {"the output, renamed as its copy is written",
       {"f", "out"},
       "out",
       "mv out out.moved",
       "write",
       nullptr,
       {{"f", content}, {"out.moved", text}, {"log", "log\n"}, {"dir/", ""}}},
      {"the input, renamed as it is read, the output a directory",
       {"f", "dir"},
       "f",
       "mv f f.moved",
       "read",
       nullptr,
       {{"f.moved", content}, {"out", text}, {"log", "log\n"}, {"dir/", ""}}},
      {"a file put under the output's name before it is opened, its copy failing",
       {"f", "out"},
       "log",
       "mv log out",
       "read",
       "write",
       {{"f", content}, {"out", "log\n"}, {"dir/", ""}}},
  };
  const sandbox logs;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto run = [&](const sandbox& box, std::vector<std::string> environment) {
      box.create({{"f", content}, {"out", text}, {"log", "log\n"}, {"dir/", ""}});
      const int standard_output = ::open((box / r.standard_output).c_str(), O_WRONLY | O_APPEND);
      EXPECT_GE(standard_output, 0);
      posix_run_options options;
      options.preload = SCRAMBLE_FAULT_INJECTION;
      options.descriptors = {{STDOUT_FILENO, standard_output}};
      options.environment = std::move(environment);
      options.environment.push_back("SCRAMBLE_FAULT_ARM=f");
      run_result result = run_scramble(box.path(), r.arguments, options);
      ::close(standard_output);
      return result;
    };
    const fs::path log = logs / "calls";
    fs::remove(log);
    {
      const sandbox box;
      (void)run(box, {"SCRAMBLE_FAULT_LOG=" + log.string()});
    }
    const std::vector<std::string> calls = calls_logged_in(log);
    const auto number_of = [&](const char* name) {
      const auto call = std::find(calls.begin(), calls.end(), name);
      EXPECT_NE(call, calls.end()) << name;
      return std::to_string(call - calls.begin() + 1);
    };
    std::vector<std::string> environment = {"SCRAMBLE_RUN_AT=" + number_of(r.renamed_at),
                                            "SCRAMBLE_RUN_COMMAND=" + r.rename};
    if (r.failed_at != nullptr) {
      environment.push_back("SCRAMBLE_FAULT_AT=" + number_of(r.failed_at));
    }
    const sandbox box;
    const run_result result = run(box, environment);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(box.contents(), r.after);
  }
}

// Another process puts a file of its own at the temporary name that the new file had, once
// the new file has moved from it to the output's name: the run ends as it would have, and
// their file stays. Each call from the move on is tried in turn.
TEST(AnotherProcess, FilePutAtTheTemporaryNameAfterTheMoveIsLeft) {
  if (const auto why = why_no_preloaded_library("run a command"); why) {
    GTEST_SKIP() << *why;
  }
  const std::string content = expected::all_byte_values(3000);
  const std::string theirs = "their own file\n";
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // The move reported failed although made, as a network file system may report it, so that
    // the run looks whether it was made.
    bool move_reported_failed = false;
  };
  const row rows[] = {
      {"a new output", {"f", "out"}, {"SCRAMBLE_NO_TMPFILE=1"}},
      {"a new output, without renames that refuse to replace",
       {"f", "out"},
       {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_NOREPLACE=1"}},
      {"a new output, without links",
       {"f", "out"},
       {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_NO_LINKS=1"}},
      {"in place", {"f"}, {"SCRAMBLE_NO_TMPFILE=1"}},
      {"in place, the rename reported failed", {"f"}, {"SCRAMBLE_NO_TMPFILE=1"}, true},
  };
  const sandbox logs;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string& output = r.arguments.back();
    const auto run = [&](const sandbox& box, std::vector<std::string> environment) {
      box.write("f", content);
      posix_run_options options;
      options.preload = SCRAMBLE_FAULT_INJECTION;
      options.environment = r.environment;
      options.environment.push_back("SCRAMBLE_FAULT_ARM=f");
      options.environment.insert(options.environment.end(), environment.begin(), environment.end());
      return run_scramble(box.path(), r.arguments, options);
    };
    // The calls of a run, and the last that moves or links the new file, counted from 1.
    std::vector<std::string> calls;
    std::size_t moved_at = 0;
    std::vector<std::string> failure;
    const auto log_a_run = [&] {
      const fs::path log = logs / "calls";
      fs::remove(log);
      {
        const sandbox box;
        std::vector<std::string> environment = failure;
        environment.push_back("SCRAMBLE_FAULT_LOG=" + log.string());
        expect_clean_success(run(box, environment));
      }
      calls = calls_logged_in(log);
      const auto move = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
        return call == "renameat" || call == "renameat2" || call == "linkat";
      });
      moved_at = static_cast<std::size_t>(calls.rend() - move);
    };
    log_a_run();
    ASSERT_NE(moved_at, 0u);
    if (r.move_reported_failed) {
      failure = {"SCRAMBLE_FAULT_AT=" + std::to_string(moved_at), "SCRAMBLE_FAULT_LATE=1"};
      log_a_run();
    }

    // Before the move, the command notes the temporary name; before a later call, it puts
    // their file there, if the name is free by then.
    const fs::path noted = logs / "name";
    const fs::path put = logs / "put";
    const std::string command =
        "if [ \"$SCRAMBLE_CALL\" = " + std::to_string(moved_at) +
        " ]; then for n in .scrmb*; do [ -e \"$n\" ] && printf %s \"$n\" >" + quoted(noted) +
        "; done; else n=$(cat " + quoted(noted) + ") && if [ ! -e \"$n\" ]; then printf %s " +
        quoted(fs::path(theirs)) + " >\"$n\" && : >" + quoted(put) + "; fi; fi";
    std::size_t left = 0;
    for (std::size_t call = moved_at + 1; call <= calls.size(); ++call) {
      SCOPED_TRACE("their file put there before call " + std::to_string(call) + ", " +
                   calls[call - 1]);
      fs::remove(noted);
      fs::remove(put);
      const sandbox box;
      std::vector<std::string> environment = failure;
      environment.push_back("SCRAMBLE_RUN_AT=" + std::to_string(moved_at) + "," +
                            std::to_string(call));
      environment.push_back("SCRAMBLE_RUN_COMMAND=" + command);
      expect_clean_success(run(box, environment));
      file_tree expected{{"f", content}};
      expected[output] = scrambled(content);
      if (fs::exists(put)) {
        ++left;
        expected[logs.read("name").value_or("")] = theirs;
      }
      EXPECT_EQ(box.contents(), expected);
    }
    EXPECT_GT(left, 0u) << "the temporary name was never free after the move";
  }
}

// Another process links the temporary name over the output just as the rename that was to
// move it there fails: the name that the run made is still there, so the rename was not made,
// though the output holds the new file. The output has the new bytes, so the run ends with
// status 0, and its temporary name, which no rename moved away, goes.
TEST(AnotherProcess, TemporaryNameLinkedOverTheOutputGoesWhenTheRenameFails) {
  if (const auto why = why_no_preloaded_library("run a command"); why) {
    GTEST_SKIP() << *why;
  }
  const std::string content = expected::all_byte_values(300);
  const sandbox logs;
  const auto run = [&](const sandbox& box, std::vector<std::string> environment) {
    box.write("f", content);
    box.write("out", "old");
    posix_run_options options;
    options.preload = SCRAMBLE_FAULT_INJECTION;
    options.environment = {"SCRAMBLE_NO_TMPFILE=1", "SCRAMBLE_FAULT_ARM=f"};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return run_scramble(box.path(), {"f", "out"}, options);
  };
  const fs::path log = logs / "calls";
  {
    const sandbox box;
    expect_clean_success(run(box, {"SCRAMBLE_FAULT_LOG=" + log.string()}));
  }
  const std::vector<std::string> calls = calls_logged_in(log);
  const auto rename = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call == "renameat" || call == "renameat2";
  });
  ASSERT_NE(rename, calls.end());
  const std::string at = std::to_string(rename - calls.begin() + 1);
  const sandbox box;
  const run_result result =
      run(box, {"SCRAMBLE_FAULT_AT=" + at, "SCRAMBLE_RUN_AT=" + at,
                "SCRAMBLE_RUN_COMMAND=for n in .scrmb*; do ln -f \"$n\" out; done"});
  expect_clean_success(result);
  EXPECT_EQ(box.contents(), (file_tree{{"f", content}, {"out", scrambled(content)}}));
}

// A stream (a device, a FIFO) cannot be taken back: a failure of any call on it, from its
// open to its close, is the run's failure. Each call of a run fails in turn, unmade and made.
TEST(Streams, EveryFailedCallOnTheOutputFailsTheRun) {
  if (const auto why = why_no_preloaded_library(); why) {
    GTEST_SKIP() << *why;
  }
  const std::string content = expected::all_byte_values(3000);
  struct row {
    const char* name;
    std::string output;
    bool fifo;  // made in the sandbox, and read by the test
  };
  const row rows[] = {
      {"a device", "/dev/null", false},
      {"a FIFO", "fifo", true},
  };
  const sandbox logs;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    struct outcome {
      run_result result;
      std::string received;  // what the FIFO's reader got
    };
    const auto run = [&](std::vector<std::string> environment) {
      const sandbox box;
      box.write("f", content);
      // Open for reading before the run, so that its open for writing does not wait.
      int reader = -1;
      if (r.fifo) {
        EXPECT_EQ(::mkfifo((box / "fifo").c_str(), 0600), 0);
        reader = ::open((box / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
      }
      posix_run_options options;
      options.preload = SCRAMBLE_FAULT_INJECTION;
      environment.push_back("SCRAMBLE_FAULT_ARM=f");
      options.environment = environment;
      outcome made{run_scramble(box.path(), {"f", r.output}, options), ""};
      char piece[4096];
      for (ssize_t count; reader >= 0 && (count = ::read(reader, piece, sizeof piece)) > 0;) {
        made.received.append(piece, static_cast<std::size_t>(count));
      }
      if (reader >= 0) {
        ::close(reader);
      }
      EXPECT_EQ(box.read("f"), content) << "the input changed";
      return made;
    };
    const fs::path log = logs / "calls";
    fs::remove(log);
    const outcome clean = run({"SCRAMBLE_FAULT_LOG=" + log.string()});
    expect_clean_success(clean.result);
    EXPECT_EQ(clean.received, r.fifo ? scrambled(content) : "");
    const std::vector<std::string> calls = calls_logged_in(log);
    // From the output's open to the close that follows its last write, counted from 1.
    const auto opened = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.ends_with(" for writing");
    });
    const auto last_write = std::find(calls.rbegin(), calls.rend(), "write");
    ASSERT_NE(opened, calls.end());
    ASSERT_NE(last_write, calls.rend());
    const auto closed = std::find(last_write.base(), calls.end(), "close");
    ASSERT_NE(closed, calls.end());
    const auto first = static_cast<std::size_t>(opened - calls.begin()) + 1;
    const auto last = static_cast<std::size_t>(closed - calls.begin()) + 1;

    for (std::size_t call = 1; call <= calls.size(); ++call) {
      for (const bool made : {false, true}) {
        SCOPED_TRACE("failing call " + std::to_string(call) + ", " + calls[call - 1] +
                     (made ? ", made" : ", unmade"));
        std::vector<std::string> environment{"SCRAMBLE_FAULT_AT=" + std::to_string(call)};
        if (made) {
          environment.push_back("SCRAMBLE_FAULT_LATE=1");
        }
        const outcome failed = run(environment);
        EXPECT_EQ(failed.result.signal, 0);
        EXPECT_EQ(failed.result.err, "");
        if (call >= first && call <= last) {
          expect_clean_failure(failed.result, expected::write_failure(r.output));
        } else if (failed.result.exit_status == 0) {
          EXPECT_EQ(failed.result.out, "");
          EXPECT_EQ(failed.received, clean.received);
        } else {
          EXPECT_EQ(failed.result.exit_status, 1);
          EXPECT_TRUE(failed.result.out == expected::read_failure("f") ||
                      failed.result.out == expected::memory("f") ||
                      failed.result.out == expected::missing_file("f") ||
                      failed.result.out == expected::write_failure(r.output))
              << failed.result.out;
        }
      }
    }
  }
}

// Another process puts a file of its own under the name of a file that is to be rewritten
// where it is (here, as it has a second name) after the output's open: the run fails, their
// file stays as they made it, and the file it took the name from keeps its bytes, at any
// instant up to the rewrite's first write. Also where that write fails, so that the undo puts
// back what it read, and without /proc, where the old bytes are read back through the name,
// also where their file has the name for one call only.
TEST(AnotherProcess, FilePutUnderTheNameOfAFileRewrittenInPlaceIsLeft) {
  if (const auto why = why_no_preloaded_library(); why) {
    GTEST_SKIP() << *why;
  }
  const bool proc_can_be_hidden = ::geteuid() == 0 && !runs_emulated() && can_hide_proc();
  const std::string content = expected::all_byte_values(3000);
  // As long as the file, so that nothing but the bytes tells them apart.
  const std::string theirs(content.size(), 'T');
  const auto holding = [&](const sandbox& box, const std::string& name) -> std::string {
    const std::optional<std::string> held = box.read(name);
    return !held                         ? "no file"
           : *held == content            ? "the old bytes"
           : *held == scrambled(content) ? "the new bytes"
           : *held == theirs             ? "their bytes"
                                         : std::to_string(held->size()) + " other bytes";
  };
  struct row {
    const char* name;
    bool without_proc;
    bool first_write_fails;
  };
  const row rows[] = {
      {"with /proc", false, false},
      {"with /proc, the first write failing", false, true},
      {"without /proc", true, false},
      {"without /proc, the first write failing", true, true},
  };
  const sandbox logs;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.without_proc && !proc_can_be_hidden) {
      continue;  // only root can hide /proc, in a mount namespace, outside the emulator
    }
    const auto run = [&](const sandbox& box, std::vector<std::string> environment) {
      box.write("f", content);
      fs::create_hard_link(box / "f", box / "g");
      posix_run_options options;
      if (r.without_proc) {
        options.wrapper = hiding_proc();
      }
      options.preload = SCRAMBLE_FAULT_INJECTION;
      options.environment = std::move(environment);
      options.environment.push_back("SCRAMBLE_FAULT_ARM=f");
      return run_scramble(box.path(), {"f"}, options);
    };
    const fs::path log = logs / "calls";
    fs::remove(log);
    {
      const sandbox box;
      expect_clean_success(run(box, {"SCRAMBLE_FAULT_LOG=" + log.string()}));
      EXPECT_EQ(box.contents(), (file_tree{{"f", scrambled(content)}, {"g", scrambled(content)}}));
    }
    const std::vector<std::string> calls = calls_logged_in(log);
    const auto opened = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.ends_with(" for writing");
    });
    const auto first_write = std::find_if(opened, calls.end(), [](const std::string& call) {
      return call == "write" || call == "pwrite";
    });
    ASSERT_NE(first_write, calls.end());
    // Counted from 1; the other process acts just before the call it is given.
    const auto from = static_cast<std::size_t>(opened - calls.begin()) + 2;
    const auto written_at = static_cast<std::size_t>(first_write - calls.begin()) + 1;
    for (std::size_t call = from; call < written_at; ++call) {
      SCOPED_TRACE("their file put there before call " + std::to_string(call) + ", " +
                   calls[call - 1]);
      std::vector<std::string> environment{"SCRAMBLE_INTRUDE_AT=" + std::to_string(call),
                                           "SCRAMBLE_INTRUDE_NAME=f",
                                           "SCRAMBLE_INTRUDE_BYTES=" + theirs};
      if (r.first_write_fails) {
        environment.push_back("SCRAMBLE_FAULT_AT=" + std::to_string(written_at));
      }
      const sandbox box;
      expect_clean_failure(run(box, environment), expected::write_failure("f"));
      EXPECT_EQ(holding(box, "f"), "their bytes");
      EXPECT_EQ(holding(box, "g"), "the old bytes") << "the file that had the name";
      EXPECT_EQ(box.contents().size(), 2u) << "a stray file";
    }
    if (!r.first_write_fails) {
      continue;
    }
    // Their file under the name for one call only, the file put back under it after: the old
    // bytes that the undo puts back are the file's own, whatever the name held meanwhile.
    for (std::size_t call = from; call < written_at; ++call) {
      SCOPED_TRACE("their file there from call " + std::to_string(call) + ", " + calls[call - 1] +
                   ", to the next");
      const std::string swap = "if [ \"$SCRAMBLE_CALL\" = " + std::to_string(call) +
                               " ]; then mv f .kept && printf %s " + quoted(fs::path(theirs)) +
                               " >f; else mv f theirs && mv .kept f; fi";
      const sandbox box;
      expect_clean_failure(
          run(box, {"SCRAMBLE_FAULT_AT=" + std::to_string(written_at),
                    "SCRAMBLE_RUN_AT=" + std::to_string(call) + "," + std::to_string(call + 1),
                    "SCRAMBLE_RUN_COMMAND=" + swap}),
          expected::write_failure("f"));
      EXPECT_EQ(holding(box, "f"), "the old bytes");
      EXPECT_EQ(holding(box, "g"), "the old bytes");
      EXPECT_EQ(holding(box, "theirs"), "their bytes");
      EXPECT_EQ(box.contents().size(), 3u) << "a stray file";
    }
  }
}

}  // namespace
