#pragma once

// Small POSIX helpers shared by the tests that look at files' attributes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher_posix.hpp"

inline bool is_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// Why a library preloaded into the program to `do_what` (by default, make its calls fail)
// cannot work in this build; nothing where one can.
inline std::optional<std::string> why_no_preloaded_library(
    const std::string& do_what = "make its calls fail") {
  if (is_sanitized()) {
    return "the sanitizers' runtime must be the first library loaded";
  }
  if (!program_loads_libraries()) {
    return "a static program loads no library that could " + do_what;
  }
  return std::nullopt;
}

inline struct stat status_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline bool is_later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The status of `file` once the clock of file times has moved past its last change, as a file
// made anew in `scratch` shows: from then on, a write or a change of the file shows in its
// times, even where they keep only the clock's coarse ticks.
inline struct stat status_once_the_clock_moves(const std::filesystem::path& file,
                                               const std::filesystem::path& scratch) {
  const struct stat before = status_of(file);
  const std::filesystem::path clock = scratch / "clock";
  bool moved = false;
  // Up to a few seconds: a file system that keeps whole seconds moves on once a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!moved && std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(clock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    struct stat now {};
    moved = fd >= 0 && ::fstat(fd, &now) == 0 && is_later(now.st_ctim, before.st_ctim);
    if (fd >= 0) {
      ::close(fd);
    }
    (void)::unlink(clock.c_str());
  }
  EXPECT_TRUE(moved) << "the clock of file times does not move on from " << file;
  return before;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  return status_of(path).st_mode & 07777;
}

// Runs as a user without privileges: "nobody" when the tests run as root, else the tester.
inline posix_run_options unprivileged() {
  posix_run_options options;
  options.as_unprivileged_user = true;
  return options;
}

// Where to make the sandbox of a test that runs the program as that user, who must be able to
// reach it: the temporary directory may be one that only root can enter.
inline std::filesystem::path place_unprivileged_can_reach() {
  return place_for_unprivileged_runs().value_or(std::filesystem::temp_directory_path());
}

// Gives a file to the user that unprivileged() runs as.
inline void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(path.c_str(), nobody_id, nobody_id), 0) << path;
  }
}
