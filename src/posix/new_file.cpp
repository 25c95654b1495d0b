// The new file that takes the output's name, and the moves that give it that name.

#include "posix/new_file.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>

#include "posix/system_calls.hpp"

namespace scramble::posix {
namespace {

// Short and fixed, so that it fits beside a target whose own name is as long as allowed.
constexpr char temporary_prefix[] = ".scrmb";
constexpr std::size_t temporary_name_length = sizeof temporary_prefix - 1 + 6;
constexpr int temporary_name_attempts = 100;

// Unpredictable where the system can provide it. A name is only ever taken if it is free,
// so a predictable one costs at most another attempt, never another file.
std::uint64_t name_seed() {
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) != 0) {
    seed = static_cast<std::uint64_t>(::getpid()) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}

std::string fresh_name() {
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

// Calls `take(name)` with fresh names until one is free.
template <typename Take>
outcome take_fresh_name(Take take) {
  outcome taken = take(fresh_name());
  for (int attempt = 1; attempt < temporary_name_attempts && taken.cause() == EEXIST; ++attempt) {
    taken = take(fresh_name());
  }
  return taken;
}

// Whether a step reported as failed was made all the same, as a network file system reports
// a call whose reply was lost: `to` holds `file`, and `from` is gone if the step moved it. A
// failure reported then would be one after the change.
// Another process may have put a file of its own at `from` once it was free.
bool took_effect_despite_failure(int directory, const char* from, const char* to,
                                 const struct stat& file) {
  const auto holds_the_file = [&](const char* name) {
    struct stat info;
    return lstat_at(directory, name, info) && is_same_file(info, file);
  };
  return (from == nullptr || !holds_the_file(from)) && holds_the_file(to);
}

// The name that a step would take is taken already.
constexpr outcome name_is_taken{step::move, EEXIST};
// The target's name no longer holds the file that the run opened, with no call failing.
constexpr outcome name_holds_another_file{step::look_at_name, 0};

// Removes the name `name` if it still holds `file`: nothing else may go in its place. Fails
// with EEXIST where it holds another file.
outcome remove_if_same(int directory, const char* name, const struct stat& file) {
  struct stat info;
  if (!lstat_at(directory, name, info)) {
    return failure_of(step::move);
  }
  if (!is_same_file(info, file)) {
    return name_is_taken;
  }
  return outcome_of(::unlinkat(directory, name, 0) == 0, step::move);
}

// A call that has just returned, `done` or not, and moved or linked `from` to `to`: a failure
// reported for a step made all the same counts as done.
outcome moved(bool done, int directory, const char* from, const char* to, const struct stat& file) {
  const outcome reported = outcome_of(done, step::move);
  return reported || took_effect_despite_failure(directory, from, to, file) ? outcome{} : reported;
}

// A first name that cannot be removed would stay beside the new one: then the new one goes
// again, and the first is left to the guard that removes it.
outcome link_and_unlink(int directory, const char* from, const char* to, const struct stat& file) {
  const outcome linked =
      moved(::linkat(directory, from, directory, to, 0) == 0, directory, nullptr, to, file);
  if (!linked) {
    return linked;
  }
  const outcome removal = remove_if_same(directory, from, file);
  if (removal) {
    return {};
  }
  return remove_if_same(directory, to, file) ? removal : outcome{};
}

outcome rename_to_name_seen_free(int directory, const char* from, const char* to,
                                 const struct stat& file) {
  struct stat taken;
  if (lstat_at(directory, to, taken)) {
    return name_is_taken;
  }
  if (errno != ENOENT) {
    return failure_of(step::look_at_name);
  }
  return moved(::renameat(directory, from, directory, to) == 0, directory, from, to, file);
}

// Gives `file`, named `from` in `directory`, the name `to` only if that is free: by a rename
// that refuses to replace; where the kernel or the file system lacks that (EINVAL, ENOSYS), by
// a second link and the removal of the first; where it lacks links too (EPERM, EOPNOTSUPP: some
// FUSE file systems, which have no unnamed files either), by a plain rename once the name is
// seen to be free.
outcome rename_noreplace(int directory, const char* from, const char* to, const struct stat& file) {
  const outcome renamed =
      moved(rename_without_replacing(directory, from, to) == 0, directory, from, to, file);
  if (renamed.cause() != EINVAL && renamed.cause() != ENOSYS) {
    return renamed;
  }
  const outcome linked = link_and_unlink(directory, from, to, file);
  if (linked.cause() != EPERM && linked.cause() != EOPNOTSUPP) {
    return linked;
  }
  return rename_to_name_seen_free(directory, from, to, file);
}

}  // namespace

new_file::new_file(int directory, mode_t mode, bool may_take_a_name) : directory_(directory) {
  // An unnamed file is named through its entry in /proc: without /proc, a name at once.
  if (::access("/proc/self/fd", F_OK) == 0) {
    // A file system without unnamed files answers EOPNOTSUPP, a kernel without them EISDIR.
    creation_ = open_unnamed(mode);
    if (fd_ || (creation_.cause() != EOPNOTSUPP && creation_.cause() != EISDIR)) {
      return;
    }
  }
  if (may_take_a_name) {
    creation_ = open_named(mode);
  }
}

outcome new_file::open_unnamed(mode_t mode) {
  fd_ = unique_fd(open_at(directory_, ".", O_TMPFILE | O_WRONLY, mode));
  if (fd_ && ::fstat(fd_.get(), &info_) == 0) {
    return {};
  }
  const outcome failed = failure_of(step::make_new_file);
  fd_ = unique_fd();
  return failed;
}

// A name from the start, guarded from then on against signals too.
outcome new_file::open_named(mode_t mode) {
  cleanup_.emplace();
  return take_fresh_name([&](const std::string& name) {
    const interruptions_held held;
    unique_fd fd(open_at(directory_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!fd) {
      return failure_of(step::make_new_file);
    }
    if (::fstat(fd.get(), &info_) != 0) {
      const outcome failed = failure_of(step::make_new_file);
      (void)::unlinkat(directory_, name.c_str(), 0);  // just made, exclusively: ours
      return failed;
    }
    fd_ = std::move(fd);
    temporary_name_ = name;
    name_.emplace(directory_, name, info_);
    return outcome{};
  });
}

// Called with signals held, so that the name never meets one before it goes again.
outcome new_file::take_temporary_name() {
  const std::string self = descriptor_path(fd_.get());
  return take_fresh_name([&](const std::string& name) {
    // A name that was taken already is not this file's, whatever it holds.
    if (::linkat(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const outcome failed = failure_of(step::move);
      if (failed.cause() == EEXIST ||
          !took_effect_despite_failure(directory_, nullptr, name.c_str(), info_)) {
        return failed;
      }
    }
    temporary_name_ = name;
    name_.emplace(directory_, name, info_);
    return outcome{};
  });
}

outcome new_file::replace(const std::string& target, const struct stat& expected) {
  const interruptions_held held;
  const outcome renamed = rename_over(target, expected);
  // The temporary name goes before any signal is let through, unless the target took it.
  name_.reset();
  if (!renamed) {
    return renamed;
  }
  held.hold_to_the_end();
  // A file synced while it had no name may be logged as existing and empty (btrfs): synced
  // again through the descriptor held across the rename, under the name it now has, before
  // the directory is, its bytes are logged with that name. The new content already has the
  // name, so what this sync or the close reports changes nothing the run can still do.
  (void)sync_file(fd_.get());
  (void)fd_.close();
  return {};
}

outcome new_file::rename_over(const std::string& target, const struct stat& expected) {
  if (!name_) {
    if (const outcome named = take_temporary_name(); !named) {
      return named;
    }
  }
  struct stat current;
  if (!lstat_at(directory_, target.c_str(), current)) {
    return failure_of(step::look_at_name);
  }
  if (!is_same_file(current, expected)) {
    return name_holds_another_file;
  }
  const char* from = temporary_name_.c_str();
  const outcome renamed = moved(::renameat(directory_, from, directory_, target.c_str()) == 0,
                                directory_, from, target.c_str(), info_);
  if (renamed) {
    name_->disarm();
  }
  return renamed;
}

bool new_file::add_as(const std::string& target) {
  const interruptions_held held;
  if (!fd_) {
    return false;
  }
  if (name_) {
    if (!fd_.close() ||
        !rename_noreplace(directory_, temporary_name_.c_str(), target.c_str(), info_)) {
      return false;
    }
    // Moved away, so the guard finds nothing to remove, unless the first name stayed.
    name_.reset();
    held.hold_to_the_end();
    return true;
  }
  if (!moved(::linkat(AT_FDCWD, descriptor_path(fd_.get()).c_str(), directory_, target.c_str(),
                      AT_SYMLINK_FOLLOW) == 0,
             directory_, nullptr, target.c_str(), info_)) {
    return false;
  }
  if (!fd_.close()) {
    // Should the name stay, it holds all of the new content; nothing more can be done.
    (void)remove_if_same(directory_, target.c_str(), info_);
    return false;
  }
  held.hold_to_the_end();
  return true;
}

}  // namespace scramble::posix
