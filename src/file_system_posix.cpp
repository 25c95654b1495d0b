// The output is opened through the kernel exactly as any program that writes to the path would
// open it, so that permissions and the protections of shared directories apply unchanged. The
// file it reaches is then replaced by a new file with the same owner, group, mode and extended
// attributes, or, where no such file can be made beside it, rewritten in place.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>     // FS_IOC_GETFLAGS
#include <linux/magic.h>  // PROC_SUPER_MAGIC
#include <linux/stat.h>   // struct statx, which musl does not declare
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif
#if defined(__APPLE__)
#include <sys/acl.h>
#include <sys/random.h>  // getentropy
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_system.hpp"

namespace scramble {
namespace {

// Linux moves a little under 2 GiB per read or write call at most; asking for 1 GiB at a
// time keeps every request within what any system accepts.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

// The same limit as the kernel's, so that a loop of links fails instead of spinning.
constexpr int max_link_hops = 40;

// Short and fixed, so that it fits beside a target whose own name is as long as allowed.
constexpr char temporary_prefix[] = ".scrmb";
constexpr std::size_t temporary_name_length = sizeof temporary_prefix - 1 + 6;
constexpr int temporary_name_attempts = 100;

// Capabilities that a program gains when it runs, which the kernel removes when it is written.
constexpr char file_capabilities[] = "security.capability";

// The only extended attribute whose loss would widen access to the new file.
constexpr char access_acl[] = "system.posix_acl_access";

template <typename Call>
auto retry_interrupted(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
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

int open_at(int directory, const char* path, int flags, mode_t mode = 0) {
  return retry_interrupted([&] { return ::openat(directory, path, flags | O_CLOEXEC, mode); });
}

bool is_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Moves `size` bytes in pieces the system accepts, with `step(done, length)` moving the piece
// that starts `done` bytes in; stops early at the end of a file or an error. Returns how many
// bytes were moved.
template <typename Step>
std::size_t move_fully(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count =
        retry_interrupted([&] { return step(done, std::min(size - done, max_transfer)); });
    if (count <= 0) {
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return done;
}

// Returns how many bytes were read before the end of the file or an error.
std::size_t read_fully(int fd, std::span<unsigned char> buffer) {
  return move_fully(buffer.size(), [&](std::size_t done, std::size_t length) {
    return ::read(fd, buffer.data() + done, length);
  });
}

// A file whose content outgrew its measured length, or that cannot say where it ends, is not
// taken as read: its bytes past the length would be dropped without a word.
bool is_at_end(int fd) {
  unsigned char extra;
  return retry_interrupted([&] { return ::read(fd, &extra, 1); }) == 0;
}

bool write_fully(int fd, std::span<const unsigned char> content) {
  return move_fully(content.size(), [&](std::size_t done, std::size_t length) {
           return ::write(fd, content.data() + done, length);
         }) == content.size();
}

// Returns how many bytes from `offset` on were read before the end of the file or an error.
std::size_t read_fully_at(int fd, std::span<unsigned char> buffer, off_t offset) {
  return move_fully(buffer.size(), [&](std::size_t done, std::size_t length) {
    return ::pread(fd, buffer.data() + done, length, offset + static_cast<off_t>(done));
  });
}

// Returns how many bytes from `offset` on were written before an error.
std::size_t write_fully_at(int fd, std::span<const unsigned char> content, off_t offset) {
  return move_fully(content.size(), [&](std::size_t done, std::size_t length) {
    return ::pwrite(fd, content.data() + done, length, offset + static_cast<off_t>(done));
  });
}

bool sync_file(int fd) {
#ifdef F_FULLFSYNC
  // On Apple systems fsync leaves the data in the drive's cache.
  if (::fcntl(fd, F_FULLFSYNC) == 0) {
    return true;
  }
#endif
  return retry_interrupted([&] { return ::fsync(fd); }) == 0;
}

constexpr std::size_t huge_page = std::size_t{2} << 20;

// From this size on, the block is mapped in whole huge pages, starting on one, and the kernel is
// asked to back it with them: one fault clears 2 MiB, where 4 KiB pages cost 512 faults or 512
// separate clearings, and that outweighs clearing up to 1 MiB more than the file needs. Below
// it, the block is mapped with all its 4 KiB pages already in place: the read would otherwise
// fault them in one at a time, and a fault costs more than the page's share of one call.
constexpr std::size_t huge_pages_from = std::size_t{1} << 20;

void* map_memory(std::size_t size, int flags) {
  void* memory =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

// `size`, a whole number of huge pages, cut out of a mapping one huge page larger so that it
// starts on one.
void* map_huge_pages(std::size_t size) {
  auto* const mapped = static_cast<unsigned char*>(map_memory(size + huge_page, 0));
  if (mapped == nullptr) {
    return nullptr;
  }
  const std::size_t before =
      (huge_page - reinterpret_cast<std::uintptr_t>(mapped) % huge_page) % huge_page;
  if (before > 0) {
    ::munmap(mapped, before);
  }
  ::munmap(mapped + before + size, huge_page - before);
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the block works the same, only slower to fill.
  ::madvise(mapped + before, size, MADV_HUGEPAGE);
#endif
  return mapped + before;
}

block_ptr allocate_block(std::int32_t length) {
  // A mapping cannot be empty.
  const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(length), 1);
  if (size >= huge_pages_from) {
    const std::size_t mapped = (size + huge_page - 1) / huge_page * huge_page;
    return block_ptr(static_cast<unsigned char*>(map_huge_pages(mapped)), block_deleter{mapped});
  }
#ifdef MAP_POPULATE
  constexpr int prefault = MAP_POPULATE;
#else
  constexpr int prefault = 0;
#endif
  return block_ptr(static_cast<unsigned char*>(map_memory(size, prefault)), block_deleter{size});
}

// ---------------------------------------------------------------------------------------------
// Signals

// A failure to write must come back from the write as an error, to take the failure path that
// leaves the files as they were: a file-size limit or a closed pipe must not end the run first.
void ignore_signals_that_hide_failures() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool ends_the_process_by_default(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
#ifdef SIGINFO
    case SIGINFO:  // Ctrl-T on BSD systems asks for a status line
#endif
      return false;
    default:
      return true;
  }
}

// Holds back every signal that can be held, so that bookkeeping and the steps that must not be
// cut in two are never interrupted half way.
class signals_held {
 public:
  signals_held() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous_);
  }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;
  ~signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// The temporary name in the output's directory, where the new file needs one, that must not
// outlive the run. Only changed while signals are held, so the handler never sees it half
// written.
struct pending_name {
  char name[NAME_MAX + 1];
  dev_t device;
  ino_t inode;
  volatile sig_atomic_t armed;
};

int pending_directory = -1;
pending_name pending_temporary{};

// Async-signal-safe: only fstatat and unlinkat.
void remove_if_still_ours(pending_name& pending) {
  struct stat info;
  if (pending.armed &&
      ::fstatat(pending_directory, pending.name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_dev == pending.device && info.st_ino == pending.inode) {
    ::unlinkat(pending_directory, pending.name, 0);
  }
  pending.armed = 0;
}

extern "C" void remove_pending_names_and_die(int signal_number) {
  remove_if_still_ours(pending_temporary);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// While it lives, every signal that would end the process first removes the pending name in
// `directory`. A signal the caller chose to ignore (as nohup does) stays ignored.
class cleanup_on_signals {
 public:
  explicit cleanup_on_signals(int directory) {
    const signals_held held;
    pending_directory = directory;
    struct sigaction cleanup {};
    cleanup.sa_handler = remove_pending_names_and_die;
    sigfillset(&cleanup.sa_mask);
    for (std::size_t index = 1; index < previous_.size(); ++index) {
      const int signal_number = static_cast<int>(index);
      if (!ends_the_process_by_default(signal_number) ||
          sigaction(signal_number, nullptr, &previous_[index]) != 0 ||
          previous_[index].sa_handler == SIG_IGN) {
        continue;
      }
      armed_[index] = sigaction(signal_number, &cleanup, nullptr) == 0;
    }
  }
  cleanup_on_signals(const cleanup_on_signals&) = delete;
  cleanup_on_signals& operator=(const cleanup_on_signals&) = delete;
  ~cleanup_on_signals() {
    const signals_held held;
    for (std::size_t index = 1; index < armed_.size(); ++index) {
      if (armed_[index]) {
        sigaction(static_cast<int>(index), &previous_[index], nullptr);
      }
    }
    pending_directory = -1;
  }

 private:
  std::array<struct sigaction, NSIG> previous_{};
  std::array<bool, NSIG> armed_{};
};

// Marks `name` for removal should the run end before `disarm`, by a signal or by a failure.
class removal_guard {
 public:
  removal_guard(std::string_view name, const struct stat& file) : pending_(pending_temporary) {
    const signals_held held;
    name.copy(pending_.name, sizeof pending_.name - 1);
    pending_.name[std::min(name.size(), sizeof pending_.name - 1)] = '\0';
    pending_.device = file.st_dev;
    pending_.inode = file.st_ino;
    pending_.armed = 1;
  }
  removal_guard(const removal_guard&) = delete;
  removal_guard& operator=(const removal_guard&) = delete;
  ~removal_guard() {
    const signals_held held;
    remove_if_still_ours(pending_);
  }

  void disarm() {
    const signals_held held;
    pending_.armed = 0;
  }

 private:
  pending_name& pending_;
};

// ---------------------------------------------------------------------------------------------
// Where the output is

// Everything up to and with the last slash, or nothing for a name in the current directory.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether `link` is one of the kernel's own in /proc. Those of descriptors lead to a file,
// not to the path they show, which may name another file by now, or none.
bool is_in_proc([[maybe_unused]] const std::string& link) {
#if defined(__linux__)
  const std::string directory = directory_part(link);
  struct statfs holder;
  return ::statfs(directory.empty() ? "." : directory.c_str(), &holder) == 0 &&
         holder.f_type == PROC_SUPER_MAGIC;
#else
  return false;
#endif
}

// The number of one of this process's own descriptors when `link`, in /proc, is its entry:
// /dev/stdout and /dev/fd/3 lead there, and so do /proc/self/fd//3, /proc/self/task/ID/fd/3
// and the same entries under another mount of /proc. The entry is named after the number and
// leads to the very file that the descriptor holds.
std::optional<int> descriptor_named(const std::string& link) {
  const std::string_view name = std::string_view(link).substr(directory_part(link).size());
  int number = -1;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  struct stat target;
  struct stat held;
  if (error != std::errc() || end != name.data() + name.size() || number < 0 ||
      ::stat(link.c_str(), &target) != 0 || ::fstat(number, &held) != 0 ||
      !is_same_file(target, held)) {
    return std::nullopt;
  }
  return number;
}

// A file's place: the directory that holds it, and its name in there.
struct place {
  std::string directory;
  std::string name;
};

place place_of(const std::string& path) {
  std::string directory = directory_part(path);
  std::string name = path.substr(directory.size());
  return {directory.empty() ? "." : std::move(directory), std::move(name)};
}

// Where writing to `path` leads: one of the process's descriptors, or a name in a directory,
// found by following the path's symbolic links the way the kernel will follow them.
struct destination {
  std::optional<int> descriptor;
  place where;
};

std::optional<destination> follow_links(const char* output_path) {
  std::string path = output_path;
  for (int hop = 0; hop <= max_link_hops; ++hop) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        return std::nullopt;
      }
      return destination{std::nullopt, place_of(path)};
    }
    if (!S_ISLNK(info.st_mode)) {
      return destination{std::nullopt, place_of(path)};
    }
    if (is_in_proc(path)) {
      if (const std::optional<int> descriptor = descriptor_named(path)) {
        return destination{descriptor, {}};
      }
      // Opened by the kernel alone: a file reached through such a link is never replaced.
      return destination{std::nullopt, place_of(path)};
    }
    // Sized for any path, not from st_size, which some links do not fill in.
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
      return std::nullopt;
    }
    link.resize(static_cast<std::size_t>(length));
    path = link.front() == '/' ? link : directory_part(path).append(link);
  }
  return std::nullopt;
}

// The directory is opened once, and every later step names files relative to it, so that no
// path grows past what the system accepts and the directory cannot be swapped between steps.
// A directory that may be written and searched but not read can still hold the new file; it
// only cannot be synced.
unique_fd open_directory(const std::string& directory) {
  unique_fd fd(open_at(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY));
#ifdef O_PATH
  if (!fd && errno == EACCES) {
    return unique_fd(open_at(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY));
  }
#endif
  return fd;
}

// ---------------------------------------------------------------------------------------------
// Writing the output

// Extended attributes, through the calls of each system.
#if defined(__APPLE__)
// Apple's calls take a position and options besides.
ssize_t list_attributes(int fd, char* names, std::size_t size) {
  return ::flistxattr(fd, names, size, 0);
}
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size, 0, 0);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
  return ::fsetxattr(fd, name, value, size, 0, 0);
}
int remove_attribute(int fd, const char* name) {
  return ::fremovexattr(fd, name, 0);
}
// Apple's access lists are not among the attributes, and this program does not copy them: a
// file that has one is not replaced, so that its list is never lost.
bool has_access_list(int fd) {
  const acl_t list = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (list == nullptr) {
    return false;
  }
  ::acl_free(list);
  return true;
}
#else
ssize_t list_attributes(int fd, char* names, std::size_t size) {
  return ::flistxattr(fd, names, size);
}
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
  return ::fsetxattr(fd, name, value, size, 0);
}
int remove_attribute(int fd, const char* name) {
  return ::fremovexattr(fd, name);
}
#endif

// Writing a file clears its capabilities, and its set-ID bits unless the writer is
// privileged. Only the file's owner, in the file's group, can be sure to set the bits again,
// and no one here sets capabilities again; a file they would be lost from is not rewritten.
bool keeps_privileges_when_written(int fd, const struct stat& info) {
  const bool set_id = (info.st_mode & (S_ISUID | S_ISGID)) != 0;
  if (get_attribute(fd, file_capabilities, nullptr, 0) >= 0) {
    return false;
  }
  if (!set_id) {
    return true;
  }
  if (::geteuid() != info.st_uid) {
    return false;
  }
  if ((info.st_mode & S_ISGID) == 0 || ::getegid() == info.st_gid) {
    return true;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count >= 0 &&
         std::find(groups.begin(), groups.begin() + count, info.st_gid) != groups.begin() + count;
}

// The set-ID bits that a write cleared, set again.
bool gives_back_mode(int fd, mode_t mode) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && ((now.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
}

// Closing a copy of the descriptor makes file systems that report write errors late (NFS
// reports them when a file is closed) report them now: the process's own exit would close
// the descriptor unchecked.
bool reports_no_deferred_error(int fd) {
  unique_fd copy(::dup(fd));
  return copy && copy.close();
}

// An output named after one of the process's descriptors is that descriptor, written where it
// stands, as a program writes to its standard output: what came before it and what comes after
// it stay where they are.
bool write_to_descriptor(int fd, std::span<const unsigned char> content) {
  struct stat info;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fstat(fd, &info) != 0) {
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    return write_fully(fd, content);
  }
  // A regular file is put back as it was if the write fails: the bytes it gains past its old
  // end are cut off, those it already had are written back, and so is its mode.
  if (!keeps_privileges_when_written(fd, info)) {
    return false;
  }
  const bool appends = (flags & O_APPEND) != 0;
  const off_t start = appends ? info.st_size : ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) {
    return false;
  }
  const std::size_t overwritten =
      start < info.st_size
          ? std::min(content.size(), static_cast<std::size_t>(info.st_size - start))
          : 0;
  const block_ptr old = allocate_block(static_cast<std::int32_t>(overwritten));
  if (!old || read_fully_at(fd, {old.get(), overwritten}, start) != overwritten) {
    return false;  // a descriptor whose bytes cannot be kept is not overwritten
  }
  const mode_t mode = info.st_mode & 07777;
  const signals_held held;
  if (write_fully(fd, content) && gives_back_mode(fd, mode) && reports_no_deferred_error(fd)) {
    return true;
  }
  write_fully_at(fd, {old.get(), overwritten}, start);
  ::ftruncate(fd, info.st_size);
  ::lseek(fd, start, SEEK_SET);
  gives_back_mode(fd, mode);
  return false;
}

struct output_file {
  int directory;
  const std::string& name;
  int fd;                   // the output, opened for writing
  const struct stat& info;  // what it was when opened
};

enum class replacement_result { done, failed, not_identical };

// Whether the regular file `name` holds exactly `content`.
bool holds_exactly(int directory, const std::string& name, std::span<const unsigned char> content) {
  const unique_fd reader(open_at(directory, name.c_str(), O_RDONLY | O_NOFOLLOW));
  struct stat info;
  if (!reader || ::fstat(reader.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != content.size()) {
    return false;
  }
  std::array<unsigned char, std::size_t{64} << 10> piece;
  for (std::size_t offset = 0; offset < content.size(); offset += piece.size()) {
    const std::size_t length = std::min(piece.size(), content.size() - offset);
    if (read_fully(reader.get(), {piece.data(), length}) != length ||
        !std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length),
                    content.begin() + static_cast<std::ptrdiff_t>(offset))) {
      return false;
    }
  }
  return is_at_end(reader.get());
}

// glibc has functions for these Linux calls and musl (1.2.4) has none, so a program against
// musl makes the calls itself.
int rename_without_replacing(int directory, const char* from, const char* to) {
#if defined(__GLIBC__)
  return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE);
#else
  return static_cast<int>(
      ::syscall(SYS_renameat2, directory, from, directory, to, RENAME_NOREPLACE));
#endif
}

int attributes_of(int file, struct statx& attributes) {
#if defined(__GLIBC__)
  return ::statx(file, "", AT_EMPTY_PATH, 0, &attributes);
#else
  return static_cast<int>(::syscall(SYS_statx, file, "", AT_EMPTY_PATH, 0, &attributes));
#endif
}

// A new file in the output's directory: unnamed where the file system allows it, so that no
// interruption can leave it behind, and under a temporary name elsewhere.
class new_file {
 public:
  // `mode` is asked for as any new file asks for it: the umask and the directory's default
  // access list apply.
  new_file(int directory, mode_t mode) : directory_(directory) {
#ifdef O_TMPFILE
    // An unnamed file is named through its entry in /proc: without /proc, a name at once.
    if (::access("/proc/self/fd", F_OK) == 0) {
      fd_ = unique_fd(open_at(directory_, ".", O_TMPFILE | O_WRONLY, mode));
      error_ = errno;
      if (fd_ && ::fstat(fd_.get(), &info_) != 0) {
        error_ = errno;
        fd_ = unique_fd();
      }
      if (fd_ || (error_ != EOPNOTSUPP && error_ != EISDIR)) {
        return;
      }
    }
#endif
    for (int attempt = 0; attempt < temporary_name_attempts && !fd_; ++attempt) {
      const signals_held held;
      const std::string name = fresh_name();
      fd_ = unique_fd(open_at(directory_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
      error_ = errno;
      if (!fd_) {
        if (error_ != EEXIST) {
          return;
        }
        continue;
      }
      if (::fstat(fd_.get(), &info_) != 0) {
        error_ = errno;
        ::unlinkat(directory_, name.c_str(), 0);
        fd_ = unique_fd();
        return;
      }
      name_.emplace(name, info_);
      temporary_name_ = name;
    }
  }

  explicit operator bool() const noexcept {
    return static_cast<bool>(fd_);
  }
  int get() const noexcept {
    return fd_.get();
  }
  // Why the file could not be created.
  int error() const noexcept {
    return error_;
  }

  // Closes the file and gives it the name `target` in one step, replacing the file that had
  // it, provided that the name still holds `expected`.
  // Another run on the same file at the same time may have put the very same new bytes there
  // first; then the name already holds them, and this file is not needed.
  bool replace(const std::string& target, const struct stat& expected,
               std::span<const unsigned char> content) {
    const signals_held held;
    if ((!name_ && !give_temporary_name()) || !fd_.close()) {
      return false;
    }
    struct stat current;
    if (::fstatat(directory_, target.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    if (!is_same_file(current, expected)) {
      return holds_exactly(directory_, target, content);
    }
    if (::renameat(directory_, temporary_name_.c_str(), directory_, target.c_str()) != 0 &&
        !made_all_the_same(target, true)) {
      return false;
    }
    name_->disarm();
    return true;
  }

  // Closes the file and gives it the name `target`, which must still be free.
  bool add_as(const std::string& target) {
    const signals_held held;
    if (!fd_) {
      return false;
    }
    if (!name_) {
      if (::linkat(AT_FDCWD, descriptor_path().c_str(), directory_, target.c_str(),
                   AT_SYMLINK_FOLLOW) != 0 &&
          !made_all_the_same(target, false)) {
        return false;
      }
      if (!fd_.close()) {
        ::unlinkat(directory_, target.c_str(), 0);
        return false;
      }
      return true;
    }
    return fd_.close() && move_to_free_name(target);
  }

 private:
  // Unpredictable where the system can provide it. A name is only ever taken if it is free,
  // so a predictable one costs at most another attempt, never another file.
  static std::uint64_t name_seed() {
    std::uint64_t seed = 0;
    if (::getentropy(&seed, sizeof seed) != 0) {
      seed =
          static_cast<std::uint64_t>(::getpid()) ^
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
  }

  static std::string fresh_name() {
    static constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 source(name_seed());
    std::string name = temporary_prefix;
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    while (name.size() < temporary_name_length) {
      name += letters[pick(source)];
    }
    return name;
  }

  // Moves the temporary name to `target` only if that is free: by a rename that refuses to
  // replace, else by a second link and the removal of the first. A file system that has
  // neither (some FUSE ones; they have no unnamed files either) gets a plain rename once the
  // name is seen to be free.
  bool move_to_free_name(const std::string& target) {
#if defined(RENAME_NOREPLACE)
    if (rename_without_replacing(directory_, temporary_name_.c_str(), target.c_str()) == 0 ||
        made_all_the_same(target, true)) {
      name_->disarm();
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      return false;
    }
#endif
    if (::linkat(directory_, temporary_name_.c_str(), directory_, target.c_str(), 0) == 0 ||
        made_all_the_same(target, false)) {
      // The guard removes the temporary name now; should that fail, the content still has
      // the target's name.
      name_.reset();
      return true;
    }
    struct stat taken;
    if ((errno != EPERM && errno != EOPNOTSUPP) ||
        ::fstatat(directory_, target.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT ||
        (::renameat(directory_, temporary_name_.c_str(), directory_, target.c_str()) != 0 &&
         !made_all_the_same(target, true))) {
      return false;
    }
    name_->disarm();
    return true;
  }

  // Whether a step reported as failed was made all the same, as a network file system reports
  // a call whose reply was lost: `target` holds this file, and the temporary name is gone if
  // the step was to move it. A failure reported then would be one after the change.
  bool made_all_the_same(const std::string& target, bool moves_temporary_name) const {
    const int error = errno;
    struct stat info;
    const bool made = (!moves_temporary_name || (::fstatat(directory_, temporary_name_.c_str(),
                                                           &info, AT_SYMLINK_NOFOLLOW) != 0 &&
                                                 errno == ENOENT)) &&
                      ::fstatat(directory_, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                      is_same_file(info, info_);
    errno = error;
    return made;
  }

  // An unnamed file can only be linked into place through its entry in /proc.
  std::string descriptor_path() const {
    return "/proc/self/fd/" + std::to_string(fd_.get());
  }

  bool give_temporary_name() {
    const std::string self = descriptor_path();
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
      const std::string name = fresh_name();
      if (::linkat(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno != EEXIST && made_all_the_same(name, false))) {
        name_.emplace(name, info_);
        temporary_name_ = name;
        return true;
      }
      if (errno != EEXIST) {
        return false;
      }
    }
    return false;
  }

  int directory_;
  int error_ = 0;
  unique_fd fd_;
  struct stat info_ {};  // the new file, as created
  std::string temporary_name_;
  std::optional<removal_guard> name_;
};

// The owner and group of the file replaced, as far as this user may give them: only a
// privileged user may give a file away, but a member of its group may still keep the group.
void copy_owner(int fd, const struct stat& wanted) {
  struct stat now;
  if (::fstat(fd, &now) != 0 || (now.st_uid == wanted.st_uid && now.st_gid == wanted.st_gid)) {
    return;
  }
  if (::fchown(fd, wanted.st_uid, wanted.st_gid) != 0) {
    ::fchown(fd, static_cast<uid_t>(-1), wanted.st_gid);
  }
}

// What removing an attribute that a file does not have reports.
bool is_missing_attribute(int error) {
#if defined(ENOATTR)
  return error == ENOATTR || error == ENODATA;
#else
  return error == ENODATA;
#endif
}

// Access control lists, security labels and users' attributes, where this user may set them.
// Losing the access list would widen access, so that one failure fails the copy.
bool copy_extended_attributes(int from, int to) {
#if defined(__APPLE__)
  if (has_access_list(from)) {
    return false;
  }
#endif
  const ssize_t size = list_attributes(from, nullptr, 0);
  if (size < 0 && errno != ENOTSUP) {
    return false;
  }
  std::string names(static_cast<std::size_t>(std::max<ssize_t>(size, 0)), '\0');
  const ssize_t listed = names.empty() ? 0 : list_attributes(from, names.data(), names.size());
  if (listed < 0) {
    return false;
  }
  names.resize(static_cast<std::size_t>(listed));
  bool access_list_copied = false;
  std::vector<char> value;
  for (std::size_t start = 0; start < names.size(); start += std::strlen(&names[start]) + 1) {
    const char* name = &names[start];
    const bool required = std::strcmp(name, access_acl) == 0;
    const ssize_t length = get_attribute(from, name, nullptr, 0);
    if (length >= 0) {
      value.resize(static_cast<std::size_t>(length));
    }
    const bool copied = length >= 0 &&
                        get_attribute(from, name, value.data(), value.size()) == length &&
                        set_attribute(to, name, value.data(), value.size()) == 0;
    if (!copied && required) {
      return false;
    }
    access_list_copied = access_list_copied || required;
  }
  // A default list of the directory gave the new file an access list that the old one lacked.
  return access_list_copied || remove_attribute(to, access_acl) == 0 ||
         is_missing_attribute(errno) || errno == ENOTSUP;
}

bool has_attributes_of(int fd, const struct stat& wanted) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && now.st_uid == wanted.st_uid && now.st_gid == wanted.st_gid &&
         now.st_mode == wanted.st_mode;
}

// A new output gets exactly what any file created there with mode 0666 gets, and the name only
// once it holds all of the content. It asks no more of the disk than any new file.
bool add_new_file(int directory, const std::string& name, std::span<const unsigned char> content) {
  new_file addition(directory, 0666);
  return addition && write_fully(addition.get(), content) && addition.add_as(name);
}

// Whether the kernel, following the path's links itself, reaches a free name: a link that the
// protections of a shared directory forbid following is refused here as it would be by open.
bool leads_to_free_name([[maybe_unused]] const char* path) {
#ifdef O_PATH
  const unique_fd probe(open_at(AT_FDCWD, path, O_PATH));
  return !probe && errno == ENOENT;
#else
  return true;
#endif
}

// ioctl's request is an unsigned long to glibc and an int to musl.
template <typename Request>
Request ioctl_request(int (*)(int, Request, ...), unsigned long request) {
  return static_cast<Request>(request);
}

// A directory that takes new names but lets none be replaced or removed (chattr +a) would keep
// the new file under its temporary name.
bool only_takes_new_names([[maybe_unused]] int directory) {
#if defined(STATX_ATTR_APPEND)
  // The attributes need no right to read the directory; the flags below do.
  struct statx attributes;
  if (attributes_of(directory, attributes) == 0 &&
      (attributes.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
    return (attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
  }
#endif
#if defined(FS_IOC_GETFLAGS)
  int flags = 0;
  return ::ioctl(directory, ioctl_request(::ioctl, FS_IOC_GETFLAGS), &flags) == 0 &&
         (flags & FS_APPEND_FL) != 0;
#else
  return false;
#endif
}

// Writes the content to a new file with the output's owner, group, mode and extended
// attributes, and renames it over the output. A file that already existed is only replaced once
// the new content is on disk, and the directory is synced after, so that a crash leaves either
// the old or the new file under the name.
replacement_result replace_with_new_file(const output_file& output,
                                         std::span<const unsigned char> content) {
  if (only_takes_new_names(output.directory)) {
    return replacement_result::not_identical;
  }
  // Readable by no one else until it has the output's attributes.
  new_file replacement(output.directory, 0600);
  if (!replacement) {
    const int error = replacement.error();
    return error == EACCES || error == EPERM ? replacement_result::not_identical
                                             : replacement_result::failed;
  }
  copy_owner(replacement.get(), output.info);
  struct stat owned;
  if (::fstat(replacement.get(), &owned) != 0 || owned.st_uid != output.info.st_uid ||
      owned.st_gid != output.info.st_gid) {
    return replacement_result::not_identical;
  }
  // Attributes after the content: a write may clear file capabilities and set-ID bits.
  if (!write_fully(replacement.get(), content) ||
      !copy_extended_attributes(output.fd, replacement.get()) ||
      ::fchmod(replacement.get(), output.info.st_mode & 07777) != 0) {
    return replacement_result::failed;
  }
  if (!has_attributes_of(replacement.get(), output.info)) {
    return replacement_result::not_identical;
  }
  if (!sync_file(replacement.get())) {
    return replacement_result::failed;
  }
  if (!replacement.replace(output.name, output.info, content)) {
    // A mount point, such as a file bound into a container, can be written but not renamed over.
    return errno == EBUSY ? replacement_result::not_identical : replacement_result::failed;
  }
  // The new content already has the name; a directory that cannot be synced only leaves the
  // rename as durable as any other.
  ::fsync(output.directory);
  return replacement_result::done;
}

// The output's old bytes, read before they are overwritten, so that a failed rewrite can put
// them back. Read from the very file the output descriptor holds where /proc can open it again,
// else through its name, checked to be that file: a file swapped in under the name, or one
// that a file system reports with another file's number, never lends its bytes.
struct old_content {
  block_ptr block;
  std::size_t length = 0;
};

std::optional<old_content> read_old_content(const output_file& output) {
  unique_fd reader(
      ::open(("/proc/self/fd/" + std::to_string(output.fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) {
    reader = unique_fd(open_at(output.directory, output.name.c_str(), O_RDONLY | O_NOFOLLOW));
  }
  struct stat info;
  if (!reader || ::fstat(reader.get(), &info) != 0 || !is_same_file(info, output.info) ||
      info.st_size > INT32_MAX) {
    return std::nullopt;
  }
  old_content old{allocate_block(static_cast<std::int32_t>(info.st_size)),
                  static_cast<std::size_t>(info.st_size)};
  if (!old.block || read_fully(reader.get(), {old.block.get(), old.length}) != old.length ||
      !is_at_end(reader.get())) {
    return std::nullopt;
  }
  return old;
}

// Without a new file beside it, the output itself is overwritten: not atomic, so signals are
// held until it is done, and a failed write puts the old bytes and the mode back. Once the new
// bytes are synced, the run has succeeded, whatever closing the file reports later.
bool rewrite_in_place(const output_file& output, std::span<const unsigned char> content) {
  if (!keeps_privileges_when_written(output.fd, output.info)) {
    return false;
  }
  const std::optional<old_content> old = read_old_content(output);
  if (!old) {
    return false;
  }
  const mode_t mode = output.info.st_mode & 07777;
  const signals_held held;
  if (write_fully_at(output.fd, content, 0) == content.size() &&
      ::ftruncate(output.fd, static_cast<off_t>(content.size())) == 0 &&
      gives_back_mode(output.fd, mode) && sync_file(output.fd)) {
    return true;
  }
  // All of it, as the truncation may have cut it short already.
  write_fully_at(output.fd, {old->block.get(), old->length}, 0);
  ::ftruncate(output.fd, static_cast<off_t>(old->length));
  gives_back_mode(output.fd, mode);
  sync_file(output.fd);
  return false;
}

}  // namespace

void block_deleter::operator()(unsigned char* block) const noexcept {
  ::munmap(block, size);
}

load_status load_file(const char* path, file_image& image) {
  const unique_fd input(open_at(AT_FDCWD, path, O_RDONLY | O_NOCTTY));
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
  if (::lseek(input.get(), 0, SEEK_SET) != 0 || read_fully(input.get(), buffer) != buffer.size() ||
      !is_at_end(input.get())) {
    return load_status::short_read;
  }
  image.block = std::move(block);
  image.length = length;
  return load_status::loaded;
}

// The input's name plays no part: whatever file the output turns out to be, its old bytes are
// read back from it.
bool replace_file(const char* /*input_path*/, const char* output_path,
                  std::span<const unsigned char> content) {
  ignore_signals_that_hide_failures();
  const std::optional<destination> destination = follow_links(output_path);
  if (!destination) {
    return false;
  }
  if (destination->descriptor) {
    return write_to_descriptor(*destination->descriptor, content);
  }
  const place& where = destination->where;
  const unique_fd directory = open_directory(where.directory);
  if (!directory) {
    return false;
  }
  const cleanup_on_signals cleanup(directory.get());
  struct stat before;
  if (::fstatat(directory.get(), where.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT && leads_to_free_name(output_path) &&
           add_new_file(directory.get(), where.name, content);
  }

  // Opened as `cat > OUTPUT` would open it, without truncating: whatever the kernel refuses
  // here, through permissions or the protections of shared directories, is refused.
  unique_fd opened(::open(output_path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat info;
  if (!opened || ::fstat(opened.get(), &info) != 0) {
    return false;
  }
  // Devices, pipes and terminals have nothing to replace; they take the content directly.
  if (!S_ISREG(info.st_mode)) {
    return write_fully(opened.get(), content) && opened.close();
  }
  // The file replaced must be the very file that the kernel's own open reached. Another run
  // on the same file may have put the very same new bytes under the name meanwhile.
  struct stat named;
  if (::fstatat(directory.get(), where.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!is_same_file(named, info)) {
    return holds_exactly(directory.get(), where.name, content);
  }
  const output_file output{directory.get(), where.name, opened.get(), info};
  switch (replace_with_new_file(output, content)) {
    case replacement_result::done:
      return true;
    case replacement_result::failed:
      return false;
    case replacement_result::not_identical:
      return rewrite_in_place(output, content);
  }
  return false;
}

void print_message(const char* format, const char* path) {
  ignore_signals_that_hide_failures();
  std::printf(format, path);
}

}  // namespace scramble
