#pragma once

// File systems made and mounted for one test, and taken down at its end whatever happens: a
// tmpfs, a fresh ext4, XFS or Btrfs image kept on a tmpfs of its own and attached through a
// loop device, Btrfs quota groups, bind mounts, overlayfs, and bindfs over FUSE. Mounting needs
// root; every step says why it could not be made, so that a test skips with that reason.
//
// The first use moves the test process into a mount namespace of its own, so that even a test
// process that is killed leaves no mount behind: the namespace goes with it, and each loop
// device detaches itself once its file system is gone.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class sandbox;

enum class image_kind { ext4, xfs, btrfs };

// Why a step could not be made here, for a test to skip with; empty when it was made.
using unavailable = std::string;

class scratch_mounts {
 public:
  scratch_mounts();
  scratch_mounts(const scratch_mounts&) = delete;
  scratch_mounts& operator=(const scratch_mounts&) = delete;
  // Unmounts and detaches everything, last made first.
  ~scratch_mounts();

  // A tmpfs on the directory `at`, with mount options such as "size=1m,nr_inodes=8".
  unavailable tmpfs(const std::filesystem::path& at, const std::string& options);

  // A fresh file system of `size` bytes on the directory `at`, made with `make_options` added to
  // the mkfs command. Its root is left searchable by everyone.
  unavailable image(const std::filesystem::path& at, image_kind kind, std::uint64_t size,
                    const std::vector<std::string>& make_options = {});

  // `mount --bind from onto`; `mount -o remount,bind,ro onto` after it when read_only.
  unavailable bind(const std::filesystem::path& from, const std::filesystem::path& onto,
                   bool read_only = false);

  // `bindfs OPTIONS from onto`, such as {"--chmod-deny"}.
  unavailable bindfs(const std::filesystem::path& from, const std::filesystem::path& onto,
                     const std::vector<std::string>& options);

  // An overlayfs on `onto` that shows `upper` over `lower`, with `work` beside `upper` on the
  // same file system for its own use.
  unavailable overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                      const std::filesystem::path& work, const std::filesystem::path& onto);

 private:
  void remember_mount(const std::filesystem::path& at);

  std::unique_ptr<sandbox> images_;  // where each image's own tmpfs is mounted
  int image_count_ = 0;
  std::vector<std::function<void()>> undo_;
};

// Leaves about `bytes` free on the file system of `directory`, by reserving the rest for a file
// `name` in it (reserved, not written, so that an image on a tmpfs stays small). Empty when
// done, else what failed.
std::string leave_free(const std::filesystem::path& directory, const std::string& name,
                       std::uint64_t bytes);

// On the Btrfs mounted at `root`: quota groups turned on, and a new subvolume `subvolume` in it
// whose quota group may refer to no more than `limit` bytes (`btrfs qgroup limit`).
unavailable quota_group(const std::filesystem::path& root, const std::filesystem::path& subvolume,
                        std::uint64_t limit);

// The status and the words, standard output and standard error together, of a command run by
// its full path.
struct command_result {
  int status = -1;
  std::string output;
};
command_result run_tool(const std::vector<std::string>& arguments);

// The full path of a system tool such as mkfs.xfs, searched where Debian installs them; empty
// when it is not installed.
std::filesystem::path find_tool(const std::string& name);
