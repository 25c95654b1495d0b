/*
 * Builds file systems for tests out of direct mount calls and external tools, and records how to
 * undo each one as soon as it exists. A step checks what it needs first and returns a reason
 * instead of throwing, so a step that fails midway leaves its finished parts on the undo list. The
 * destructor runs that list backwards, which matters for images: the file system goes first, then
 * its loop device, then the tmpfs that stores the image file. Tools run through find_tool() and
 * run_tool(), whose output becomes part of the reason.
 */
#include "scratch_mounts.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sandbox.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// Once per process: mounts made from here on belong to this process alone and vanish with it.
// Where no namespace can be had, the mounts are still undone at the end of each test.
void enter_own_mount_namespace() {
  // The static initializer runs once however many objects are made. A new namespace starts with
  // the old one's propagation settings, so without the recursive MS_PRIVATE, mounts made here
  // could still spread to the namespace it was copied from.
  static const bool entered = [] {
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)entered;
}

void unmount(const fs::path& at) {
  // A busy mount refuses the plain unmount. The lazy one takes it out of the tree at once and
  // finishes when its last user lets go.
  if (::umount2(at.c_str(), 0) != 0) {
    (void)::umount2(at.c_str(), MNT_DETACH);
  }
}

// Describes the latest failure, so it has to be called before another call can replace errno.
std::string error_text() {
  return std::strerror(errno);
}

const char* type_name(image_kind kind) {
  switch (kind) {
    case image_kind::ext4:
      return "ext4";
    case image_kind::xfs:
      return "xfs";
    case image_kind::btrfs:
      return "btrfs";
  }
  return "";
}

const char* package_of(image_kind kind) {
  switch (kind) {
    case image_kind::ext4:
      return "e2fsprogs";
    case image_kind::xfs:
      return "xfsprogs";
    case image_kind::btrfs:
      return "btrfs-progs";
  }
  return "";
}

bool kernel_has(const std::string& type) {
  std::ifstream known("/proc/filesystems");
  for (std::string line; std::getline(known, line);) {
    // Lines look like "nodev\ttmpfs" or "\text4", so the type is whatever follows the last tab. A
    // line without a tab is compared whole, since npos + 1 is 0.
    if (line.substr(line.find_last_of('\t') + 1) == type) {
      return true;
    }
  }
  return false;
}

unavailable needs_root() {
  return ::geteuid() == 0 ? unavailable() : unavailable("needs root to mount file systems");
}

// A loop device that holds `image` and lets it go by itself once nothing uses it any more.
// Returns its descriptor, or -1 with `why` set.
int attach_loop_device(const fs::path& image, std::string& device, unavailable& why) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why = "no loop devices here (/dev/loop-control: " + error_text() + ")";
    return -1;
  }
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  int loop = -1;
  // Another process may take the free device first.
  for (int attempt = 0; attempt < 20 && loop < 0 && backing >= 0; ++attempt) {
    // This finds a free number without reserving it. If LOOP_CONFIGURE then reports EBUSY, the
    // device is closed and the next round asks again; any other error ends the search.
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      why = "no free loop device: " + error_text();
      break;
    }
    device = "/dev/loop" + std::to_string(number);
    loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      why = "cannot open " + device + ": " + error_text();
      break;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    // Autoclear detaches the device at its last close, so the returned descriptor must stay open
    // until the file system is mounted.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      why = "cannot attach " + device + ": " + error_text();
      const bool taken = errno == EBUSY;
      ::close(loop);
      loop = -1;
      if (!taken) {
        break;
      }
    }
  }
  // An attached device keeps its own reference to the image, so the backing descriptor can be
  // closed on success as well as on failure.
  if (backing < 0) {
    why = "cannot open the image: " + error_text();
  } else {
    ::close(backing);
  }
  ::close(control);
  return loop;
}

}  // namespace

scratch_mounts::scratch_mounts() {
  enter_own_mount_namespace();
}

scratch_mounts::~scratch_mounts() {
  // This runs before the members are destroyed, so the image stores are unmounted by the time
  // images_ removes its directories. Each action runs before it is popped.
  while (!undo_.empty()) {
    undo_.back()();
    undo_.pop_back();
  }
}

void scratch_mounts::remember_mount(const fs::path& at) {
  // The path is captured by value because the caller's may be gone when the action runs.
  undo_.emplace_back([at] { unmount(at); });
}

unavailable scratch_mounts::tmpfs(const fs::path& at, const std::string& options) {
  if (unavailable why = needs_root(); !why.empty()) {
    return why;
  }
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return "cannot mount a tmpfs (" + options + "): " + error_text();
  }
  remember_mount(at);
  return {};
}

unavailable scratch_mounts::image(const fs::path& at, image_kind kind, std::uint64_t size,
                                  const std::vector<std::string>& make_options) {
  if (unavailable why = needs_root(); !why.empty()) {
    return why;
  }
  const std::string type = type_name(kind);
  const fs::path make = find_tool("mkfs." + type);
  if (make.empty()) {
    return "mkfs." + type + " (Debian package " + package_of(kind) + ") is not installed";
  }
  if (!kernel_has(type)) {
    return "this kernel has no " + type;
  }
  // The sandbox is made only for the first image. The counter gives each later image a directory
  // of its own, even after an attempt that failed.
  if (!images_) {
    images_ = std::make_unique<sandbox>();
  }
  // Sparse on its own tmpfs: it takes only the memory of what is written to it.
  const fs::path store = *images_ / ("image-" + std::to_string(image_count_++));
  fs::create_directory(store);
  // The limit is one mebibyte above the image size, leaving room for an image written in full: 64
  // MiB gives 67108864 + 1048576 = 68157440 bytes. This mount is recorded before the loop device,
  // and so is undone after it.
  if (unavailable why = tmpfs(store, "mode=0700,size=" + std::to_string(size + mebibyte));
      !why.empty()) {
    return why;
  }
  const fs::path image = store / "image";
  const int created = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Growing the file with ftruncate sets its size without storing any data, which keeps it sparse.
  const bool sized = created >= 0 && ::ftruncate(created, static_cast<off_t>(size)) == 0;
  if (created >= 0) {
    ::close(created);
  }
  if (!sized) {
    return "cannot make the image file: " + error_text();
  }
  std::vector<std::string> command{make.string(), "-q"};
  if (kind == image_kind::ext4) {
    // The target is a regular file rather than a block device, and -F makes mkfs.ext4 go ahead
    // without asking.
    command.emplace_back("-F");
  }
  command.insert(command.end(), make_options.begin(), make_options.end());
  command.push_back(image.string());
  if (const command_result made = run_tool(command); made.status != 0) {
    return "mkfs." + type + " cannot make the image: " + made.output;
  }
  std::string device;
  unavailable why;
  const int loop = attach_loop_device(image, device, why);
  if (loop < 0) {
    return why;
  }
  // The descriptor lives in this action, which keeps the device attached until then. It is
  // recorded before the mount, so a mount that fails still gets its device released.
  undo_.emplace_back([loop] {
    (void)::ioctl(loop, LOOP_CLR_FD);
    ::close(loop);
  });
  if (::mount(device.c_str(), at.c_str(), type.c_str(), 0, nullptr) != 0) {
    return "cannot mount the " + type + " image: " + error_text();
  }
  remember_mount(at);
  if (::chmod(at.c_str(), 0755) != 0) {
    return "cannot open up the new " + type + ": " + error_text();
  }
  return {};
}

unavailable scratch_mounts::bind(const fs::path& from, const fs::path& onto, bool read_only) {
  if (unavailable why = needs_root(); !why.empty()) {
    return why;
  }
  if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "no bind mounts here: " + error_text();
  }
  // Recorded before the remount, so that the bind is undone even if making it read-only fails.
  remember_mount(onto);
  // The first bind call ignores MS_RDONLY, hence a second one. MS_BIND in the remount limits the
  // change to this mount and leaves the file system at `from` writable.
  if (read_only &&
      ::mount(nullptr, onto.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return "cannot make a bind mount read-only: " + error_text();
  }
  return {};
}

unavailable scratch_mounts::bindfs(const fs::path& from, const fs::path& onto,
                                   const std::vector<std::string>& options) {
  if (unavailable why = needs_root(); !why.empty()) {
    return why;
  }
  const fs::path program = find_tool("bindfs");
  if (program.empty()) {
    return "bindfs (Debian package bindfs) is not installed";
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return "no FUSE here (/dev/fuse: " + error_text() + ")";
  }
  struct stat before {};
  if (::stat(onto.c_str(), &before) != 0) {
    return "no mount point " + onto.string();
  }
  std::vector<std::string> command{program.string()};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(from.string());
  command.push_back(onto.string());
  // bindfs returns once the file system is mounted, leaving its daemon to serve it until it is
  // unmounted.
  const command_result started = run_tool(command);
  struct stat after {};
  // A new file system shows a different device number at the mount point. An unchanged one means
  // that nothing was mounted, even if the tool returned 0.
  if (started.status != 0 || ::stat(onto.c_str(), &after) != 0 || after.st_dev == before.st_dev) {
    return "bindfs cannot mount here: " + started.output;
  }
  remember_mount(onto);
  return {};
}

unavailable scratch_mounts::overlay(const fs::path& lower, const fs::path& upper,
                                    const fs::path& work, const fs::path& onto) {
  if (unavailable why = needs_root(); !why.empty()) {
    return why;
  }
  if (!kernel_has("overlay")) {
    return "this kernel has no overlayfs";
  }
  // The option string separates its paths with commas and colons.
  const std::string options =
      "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  // A colon in `lower` would split it into two layers, as in "/tmp/a:b", and a comma would start a
  // new option. The string is already built but not yet used.
  for (const fs::path& layer : {lower, upper, work}) {
    if (layer.string().find_first_of(",:") != std::string::npos) {
      return "overlayfs takes no path with a comma or a colon: " + layer.string();
    }
  }
  if (::mount("overlay", onto.c_str(), "overlay", 0, options.c_str()) != 0) {
    return "cannot mount an overlayfs (" + options + "): " + error_text();
  }
  remember_mount(onto);
  return {};
}

unavailable quota_group(const fs::path& root, const fs::path& subvolume, std::uint64_t limit) {
  const fs::path btrfs = find_tool("btrfs");
  if (btrfs.empty()) {
    return "btrfs (Debian package btrfs-progs) is not installed";
  }
  if (const command_result enabled = run_tool({btrfs.string(), "quota", "enable", root.string()});
      enabled.status != 0) {
    return "no quota groups here: " + enabled.output;
  }
  // The order counts: the limit needs the subvolume, and its quota group needs quotas enabled
  // beforehand. The first failure stops the sequence and leaves what was already made.
  for (const std::vector<std::string>& step : {
           std::vector<std::string>{btrfs.string(), "subvolume", "create", subvolume.string()},
           std::vector<std::string>{btrfs.string(), "qgroup", "limit", std::to_string(limit),
                                    subvolume.string()},
       }) {
    if (const command_result done = run_tool(step); done.status != 0) {
      return "btrfs " + step[1] + " " + step[2] + ": " + done.output;
    }
  }
  return {};
}

std::string leave_free(const fs::path& directory, const std::string& name, std::uint64_t bytes) {
  struct statvfs space {};
  if (::statvfs(directory.c_str(), &space) != 0) {
    return "statvfs: " + error_text();
  }
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize.
  const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
  const int fd = ::open((directory / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return "cannot create " + name + ": " + error_text();
  }
  // What a file system reports free is an estimate: a reservation that does not fit takes
  // nothing, and a smaller one is tried.
  std::string failure;
  // With 10 MiB available and 1 MiB to spare, it tries to reserve 9 MiB, then 8, and so on down.
  // If no more than `bytes` is available, nothing is reserved and the file stays empty. Errors
  // other than ENOSPC end the attempts.
  for (std::uint64_t spared = bytes; spared < available; spared += mebibyte) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(available - spared)) == 0) {
      failure.clear();
      break;
    }
    failure = "fallocate: " + error_text();
    if (errno != ENOSPC) {
      break;
    }
  }
  // Writes out pending changes, so that the statvfs below counts the space they take.
  if (failure.empty() && ::syncfs(fd) != 0) {
    failure = "syncfs: " + error_text();
  }
  // Some (Btrfs) then show less free than was spared, as their own bookkeeping took room too:
  // the reservation gives that back.
  for (int attempt = 0; failure.empty() && attempt < 8; ++attempt) {
    struct stat reserved {};
    if (::statvfs(directory.c_str(), &space) != 0 || ::fstat(fd, &reserved) != 0) {
      failure = "statvfs: " + error_text();
      break;
    }
    const std::uint64_t left = std::uint64_t{space.f_bavail} * space.f_frsize;
    // Half a mebibyte short is close enough. For 4 MiB wanted and 3 MiB left, the file shrinks by
    // 1 MiB and the space is measured again, at most eight times; after that the result is
    // accepted as it is.
    if (left + mebibyte / 2 >= bytes) {
      break;
    }
    const auto shortfall = static_cast<off_t>(bytes - left);
    if (::ftruncate(fd, std::max<off_t>(reserved.st_size - shortfall, 0)) != 0 ||
        ::syncfs(fd) != 0) {
      failure = "giving back room: " + error_text();
    }
  }
  ::close(fd);
  return failure;
}

command_result run_tool(const std::vector<std::string>& arguments) {
  command_result result;
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    result.output = "pipe: " + error_text();
    return result;
  }
  // The argument array is complete before the fork, because a child of a threaded process should
  // not allocate memory. The pointers borrow from `arguments`, which outlives their use.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  // dup2 clears close-on-exec on the copies, so the tool gets the three standard streams but not
  // the pipe's own descriptors. _exit reports a failed exec as 127 without flushing stdio buffers
  // inherited from the parent.
  if (child == 0) {
    const int no_input = ::open("/dev/null", O_RDONLY);
    ::dup2(no_input, STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  char buffer[4096];
  // Reads to the end before waiting, since a tool blocked on a full pipe would never exit. The end
  // comes only when all write ends are closed: the parent's, just above, the tool's, and those of
  // processes it leaves running.
  for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (count > 0) {
      result.output.append(buffer, static_cast<std::size_t>(count));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(output[0]);
  int status = 0;
  // If the fork failed there is nothing to wait for and the status stays -1, which also stands for
  // a tool ended by a signal.
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

fs::path find_tool(const std::string& name) {
  // The first directory with an executable match wins and PATH is not consulted. run_tool() needs
  // such a full path, as execv does no search.
  for (const char* directory : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    fs::path candidate = fs::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}
