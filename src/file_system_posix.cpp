#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "file_system.hpp"

namespace scramble {
namespace {

// Linux moves a little under 2 GiB per read or write call at most; asking for 1 GiB at a
// time keeps every request within what any system accepts.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

// The same limit as the kernel's, so that a loop of links fails instead of spinning.
constexpr int max_link_hops = 40;

// Short and fixed, so that it fits beside a target whose own name is as long as allowed.
constexpr char temporary_name[] = ".scrmbXXXXXX";

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGTERM};

class unique_fd {
 public:
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }

  // Closes now, for callers that must know whether the last buffered data reached the file.
  // A failed close is not retried: the descriptor is gone either way.
  bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Returns how many bytes were read before the end of the file or an error.
std::size_t read_fully(int fd, std::span<unsigned char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t count =
        ::read(fd, buffer.data() + done, std::min(buffer.size() - done, max_transfer));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return done;
}

bool write_fully(int fd, std::span<const unsigned char> content) {
  while (!content.empty()) {
    const ssize_t count = ::write(fd, content.data(), std::min(content.size(), max_transfer));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    content = content.subspan(static_cast<std::size_t>(count));
  }
  return true;
}

// From this size on, the block starts on a huge page and the kernel is asked to back it with
// huge pages: faulting in and clearing 2 MiB at a time costs far less than 4 KiB at a time.
// Below it, the block is mapped with all its pages already in place: the read would otherwise
// fault them in one at a time, and a fault costs more than the page's share of one call.
constexpr std::size_t huge_page = std::size_t{2} << 20;

block_ptr allocate_block(std::int32_t length) {
  // Neither a mapping nor an allocation can be empty and still read as a block.
  const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(length), 1);
  if (size < huge_page) {
#ifdef MAP_POPULATE
    constexpr int prefault = MAP_POPULATE;
#else
    constexpr int prefault = 0;
#endif
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | prefault, -1, 0);
    return block == MAP_FAILED ? nullptr
                               : block_ptr(static_cast<unsigned char*>(block), block_deleter{size});
  }
  void* block = nullptr;
  if (::posix_memalign(&block, huge_page, size) != 0) {
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the block works the same, only slower to fill.
  ::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block_ptr(static_cast<unsigned char*>(block), block_deleter{size});
}

// The directory part of `path`, with its trailing slash, or "" for the current directory.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that writing to a path would reach, after following its symbolic links.
struct output_target {
  std::string path;
  std::optional<struct stat> existing;  // empty when the file is still to be created
};

std::optional<output_target> resolve_output(const char* output_path) {
  std::string path = output_path;
  for (int hop = 0; hop <= max_link_hops; ++hop) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        return std::nullopt;
      }
      return output_target{path, std::nullopt};
    }
    if (!S_ISLNK(info.st_mode)) {
      return output_target{path, info};
    }
    std::string link(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
      return std::nullopt;  // unreadable, or replaced by a longer link while we looked
    }
    link.resize(static_cast<std::size_t>(length));
    path = link.front() == '/' ? link : directory_of(path).append(link);
  }
  return std::nullopt;
}

bool is_same_file(const char* path, const struct stat& other) {
  struct stat info;
  return ::stat(path, &info) == 0 && info.st_dev == other.st_dev && info.st_ino == other.st_ino;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool sync_directory(const std::string& directory) {
  unique_fd fd(open_retrying(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY));
  return fd && ::fsync(fd.get()) == 0 && fd.close();
}

// Holds back the signals that would otherwise interrupt bookkeeping half done.
class signal_block {
 public:
  signal_block() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : cleanup_signals) {
      sigaddset(&blocked, signal_number);
    }
    sigprocmask(SIG_BLOCK, &blocked, &previous_);
  }
  signal_block(const signal_block&) = delete;
  signal_block& operator=(const signal_block&) = delete;
  ~signal_block() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// The temporary file that a terminating signal must not leave behind. Only changed while
// the signals are blocked, so the handler never sees it half written.
char pending_temporary[PATH_MAX];
volatile sig_atomic_t temporary_is_pending = 0;

extern "C" void remove_temporary_and_die(int signal_number) {
  if (temporary_is_pending) {
    ::unlink(pending_temporary);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// A new file beside the target that receives the content and then takes the target's name.
// Until `commit` succeeds, destroying it removes the file, also when a signal ends the run.
class temporary_file {
 public:
  explicit temporary_file(const std::string& directory) {
    const std::string path = directory + temporary_name;
    if (path.size() >= sizeof pending_temporary) {
      return;
    }
    const signal_block blocked;
    std::memcpy(pending_temporary, path.c_str(), path.size() + 1);
    fd_ = ::mkostemp(pending_temporary, O_CLOEXEC);
    if (fd_ < 0) {
      return;
    }
    temporary_is_pending = 1;
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
      struct sigaction cleanup {};
      cleanup.sa_handler = remove_temporary_and_die;
      sigaction(cleanup_signals[i], nullptr, &previous_[i]);
      // A signal the caller chose to ignore (as nohup does) stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) {
        sigaction(cleanup_signals[i], &cleanup, nullptr);
      }
    }
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  ~temporary_file() {
    if (fd_ < 0) {
      return;
    }
    const signal_block blocked;
    if (temporary_is_pending) {
      ::unlink(pending_temporary);
      temporary_is_pending = 0;
    }
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
      sigaction(cleanup_signals[i], &previous_[i], nullptr);
    }
    if (!closed_) {
      ::close(fd_);
    }
  }

  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }

  bool close() noexcept {
    closed_ = true;
    return ::close(fd_) == 0;
  }

  bool commit(const std::string& target) {
    const signal_block blocked;
    if (::rename(pending_temporary, target.c_str()) != 0) {
      return false;
    }
    temporary_is_pending = 0;
    return true;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  struct sigaction previous_[std::size(cleanup_signals)]{};
};

// Gives the new file the permissions and, where allowed, the owner of the one it replaces,
// or the permissions of any newly created file.
bool copy_attributes(int fd, const std::optional<struct stat>& existing) {
  if (!existing) {
    return ::fchmod(fd, 0666 & ~current_umask()) == 0;
  }
  // Only a privileged user may give a file away; everyone else keeps owning what they
  // write, as they would with any file they create. Owner first: changing it clears the
  // set-user-ID and set-group-ID bits that the mode then restores.
  const bool owner_differs = existing->st_uid != ::geteuid() || existing->st_gid != ::getegid();
  if (owner_differs && ::fchown(fd, existing->st_uid, existing->st_gid) != 0 && errno != EPERM) {
    return false;
  }
  return ::fchmod(fd, existing->st_mode & 07777) == 0;
}

bool replace_through_temporary(const output_target& target, bool in_place,
                               std::span<const unsigned char> content) {
  const std::string directory = directory_of(target.path);
  temporary_file temporary(directory);
  if (!temporary || !write_fully(temporary.get(), content) ||
      !copy_attributes(temporary.get(), target.existing)) {
    return false;
  }
  // In place, the new content must be on disk before its name replaces the only copy.
  if (in_place && ::fsync(temporary.get()) != 0) {
    return false;
  }
  if (!temporary.close() || !temporary.commit(target.path)) {
    return false;
  }
  return !in_place || sync_directory(directory);
}

// Devices, pipes and terminals have nothing to replace; they take the content directly.
bool write_directly(const char* path, std::span<const unsigned char> content) {
  unique_fd output(open_retrying(path, O_WRONLY | O_TRUNC));
  return output && write_fully(output.get(), content) && output.close();
}

}  // namespace

void block_deleter::operator()(unsigned char* block) const noexcept {
  // The size tells which way allocate_block took.
  if (size < huge_page) {
    ::munmap(block, size);
  } else {
    std::free(block);
  }
}

load_status load_file(const char* path, file_image& image) {
  const unique_fd input(open_retrying(path, O_RDONLY));
  struct stat info;
  if (!input || ::fstat(input.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return load_status::cannot_open;
  }
  const off_t end = ::lseek(input.get(), 0, SEEK_END);
  if (end < 0 || end > INT32_MAX) {
    return load_status::cannot_hold;
  }
  const auto length = static_cast<std::int32_t>(end);
  block_ptr block = allocate_block(length);
  if (!block) {
    return load_status::cannot_hold;
  }
  const std::span<unsigned char> buffer(block.get(), static_cast<std::size_t>(length));
  if (::lseek(input.get(), 0, SEEK_SET) != 0 || read_fully(input.get(), buffer) != buffer.size()) {
    return load_status::short_read;
  }
  image.block = std::move(block);
  image.length = length;
  return load_status::loaded;
}

bool replace_file(const char* input_path, const char* output_path,
                  std::span<const unsigned char> content) {
  // Devices and pipes, also behind links such as /dev/stdout, are written as they are.
  struct stat reached;
  if (::stat(output_path, &reached) == 0 && !S_ISREG(reached.st_mode)) {
    return !S_ISDIR(reached.st_mode) && write_directly(output_path, content);
  }
  const std::optional<output_target> target = resolve_output(output_path);
  if (!target) {
    return false;
  }
  if (!target->existing) {
    return replace_through_temporary(*target, false, content);
  }
  // Renaming only needs the directory to be writable; refuse as opening the file would.
  if (!S_ISREG(target->existing->st_mode) ||
      ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
    return false;
  }
  return replace_through_temporary(*target, is_same_file(input_path, *target->existing), content);
}

void print_message(const char* format, const char* path) {
  std::printf(format, path);
}

}  // namespace scramble
