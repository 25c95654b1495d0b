// The power-cut harness's own tool: lists the crash states of a disk's write log, writes one
// onto a copy of the disk as it was before the run, and judges what a mounted state shows.
//
//   power_cut states LOG RANDOM SEED END_SECTOR
//       one line per state: its number, 1 if the run had ended there (else 0), what it holds
//   power_cut replay LOG RANDOM SEED END_SECTOR NUMBER IMAGE
//       writes state NUMBER of that list onto IMAGE, whole requests or pieces of them
//   power_cut judge CASE BEFORE STATE AFTER_RUN
//       for each directory of BEFORE, the same one in STATE: a line of the directory's name,
//       the output's outcome, "stray" or "-", and the faults; status 1 if there is any
//   power_cut bytes SEED COUNT
//       COUNT bytes that SEED decides, to standard output

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "crash_states.hpp"
#include "verdict.hpp"
#include "write_log.hpp"

namespace {

using namespace power_cut;

// Reads errno at the moment of the throw, so a caller must not let another system call come
// between the failure and this call. The exception ends the command: main() prints its text and
// returns 2.
[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Collects the whole file in memory, since the log's entries are later found by their offsets in
// these bytes. A read may return less than was asked for, so the end is known by a read of 0 bytes
// alone.
std::vector<unsigned char> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail_with_errno("cannot open " + path);
  }
  std::vector<unsigned char> bytes;
  unsigned char piece[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    // A signal interrupted the read before it gave any byte, so nothing is lost by asking again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // close() may set errno itself, which would hide why the read failed.
      const int error = errno;
      (void)::close(fd);
      errno = error;
      fail_with_errno("cannot read " + path);
    }
    if (got == 0) {
      break;
    }
    bytes.insert(bytes.end(), piece, piece + got);
  }
  if (::close(fd) != 0) {
    fail_with_errno("cannot close " + path);
  }
  return bytes;
}

// pwrite() may write less than it was given, so the loop goes on from where it stopped: of 8192
// bytes with 4096 put, the other 4096 go to offset + 4096. The position is passed with each call,
// so the descriptor's own offset does not matter.
void write_at(int fd, const unsigned char* bytes, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t put = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as a failure too, as the loop would otherwise never end.
    if (put <= 0) {
      fail_with_errno("cannot write the image");
    }
    bytes += put;
    length -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
}

// std::stoull() stops at the first character that is no digit and throws if there is no number or
// it is too large. The check after it refuses what is left over: "12x" gives 12 with `used` at 2,
// where the x stands.
std::uint64_t number(const char* text) {
  std::size_t used = 0;
  const unsigned long long value = std::stoull(text, &used);
  if (text[used] != '\0') {
    throw std::invalid_argument(std::string("not a number: ") + text);
  }
  return value;
}

// The log's entries hold offsets into `bytes`, not the data, so replay() needs both from the same
// reading of the file.
struct listed_states {
  std::vector<unsigned char> bytes;
  write_log log;
  std::vector<crash_state> states;
};

// Takes LOG, RANDOM, SEED and END_SECTOR from the first four arguments for both commands. The same
// four give the same list in the same order, which is why a number printed by `states` picks the
// same state in `replay`.
listed_states list_states(char** arguments) {
  listed_states listed;
  listed.bytes = read_file(arguments[0]);
  listed.log = parse_write_log(listed.bytes);
  listed.states =
      crash_states(listed.log, number(arguments[1]), number(arguments[2]), number(arguments[3]));
  return listed;
}

int print_states(char** arguments) {
  const listed_states listed = list_states(arguments);
  for (std::size_t index = 0; index < listed.states.size(); ++index) {
    const crash_state& state = listed.states[index];
    // The description comes last because it contains spaces; a reader can split off the two
    // numbers before it.
    std::cout << index << ' ' << (state.after_run ? 1 : 0) << ' ' << state.description << '\n';
  }
  return 0;
}

int replay(char** arguments) {
  const listed_states listed = list_states(arguments);
  const std::uint64_t chosen = number(arguments[4]);
  // Checked before the image is opened, so a wrong number leaves the image as it was.
  if (chosen >= listed.states.size()) {
    throw std::invalid_argument("there is no state " + std::to_string(chosen));
  }
  // Neither created nor truncated: the image must be there already, and the sectors that the state
  // does not hold keep what they had before the run.
  const int image = ::open(arguments[5], O_WRONLY | O_CLOEXEC);
  if (image < 0) {
    fail_with_errno(std::string("cannot open ") + arguments[5]);
  }
  const std::uint64_t sector_size = listed.log.sector_size;
  const std::vector<unsigned char> zeros(sector_size);
  // Goes in the log's order, which must be kept: where two writes cover the same sector, the later
  // one has to win.
  for (const held_write& write : listed.states[chosen].writes) {
    const log_entry& entry = listed.log.entries[write.entry];
    const std::uint64_t offset = write.first * sector_size;
    if (entry.is_discard()) {
      // What a discarded sector reads as is the disk's choice; this one reads zeros.
      for (std::uint64_t sector = 0; sector < write.count; ++sector) {
        write_at(image, zeros.data(), zeros.size(), offset + sector * sector_size);
      }
    } else {
      // A piece may start inside its request, so its distance from the request's first sector is
      // added to where the data begin. With 512-byte sectors, a piece from sector 20 of a request
      // from sector 12 lies 8 * 512 = 4096 bytes into the data.
      const std::size_t from = entry.data_offset + (write.first - entry.sector) * sector_size;
      write_at(image, listed.bytes.data() + from, write.count * sector_size, offset);
    }
  }
  // A write error may be reported as late as here, and an image written in part must not pass for
  // the state.
  if (::close(image) != 0) {
    fail_with_errno("cannot close the image");
  }
  return 0;
}

// Gives nothing for a name that does not exist and throws on other errors, so an unreadable disk
// is not taken for a missing file. lstat() does not follow a symbolic link: one in the file's
// place is seen as not regular, and its bytes are not read.
std::optional<file_seen> look_at(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    fail_with_errno("cannot look at " + path.string());
  }
  file_seen file;
  file.regular = S_ISREG(info.st_mode);
  file.mode = info.st_mode;
  file.owner = info.st_uid;
  file.group = info.st_gid;
  file.inode = info.st_ino;
  if (file.regular) {
    file.bytes = read_file(path);
  }
  return file;
}

// Looks at the three names that a run works with and gathers all others, which judge() may count
// as stray.
run_directory look_at_directory(const std::filesystem::path& directory) {
  run_directory seen;
  seen.input = look_at(directory / "input");
  seen.output = look_at(directory / "output");
  seen.link = look_at(directory / "link");
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name != "input" && name != "output" && name != "link") {
      seen.other_names.push_back(name);
    }
  }
  return seen;
}

// Goes on through all directories after a fault, so one call reports each of them; the status
// tells whether there was any.
int judge_state(char** arguments) {
  const run_case* how = find_case(arguments[0]);
  if (how == nullptr) {
    throw std::invalid_argument(std::string("no such case: ") + arguments[0]);
  }
  const std::filesystem::path before_root = arguments[1];
  const std::filesystem::path after_root = arguments[2];
  const bool after_run = number(arguments[3]) != 0;
  std::vector<std::string> directories;
  for (const auto& entry : std::filesystem::directory_iterator(before_root)) {
    directories.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order; sorted names make the output the same each time.
  std::sort(directories.begin(), directories.end());
  bool allowed = true;
  for (const std::string& name : directories) {
    const run_directory before = look_at_directory(before_root / name);
    const std::filesystem::path state_directory = after_root / name;
    // Names come from BEFORE, so a directory lost in STATE is noticed here and reported in the
    // same layout of name, outcome and stray mark.
    if (!std::filesystem::is_directory(state_directory)) {
      std::cout << name << " wrong - the directory is gone\n";
      allowed = false;
      continue;
    }
    const verdict seen = judge(*how, before, look_at_directory(state_directory), after_run);
    std::cout << name << ' ' << name_of(seen.output) << ' ' << (seen.stray ? "stray" : "-");
    for (const std::string& fault : seen.faults) {
      std::cout << ' ' << fault << ';';
    }
    std::cout << '\n';
    allowed = allowed && seen.faults.empty();
  }
  return allowed ? 0 : 1;
}

// Takes the low 8 bits of one draw for each byte. The C++ standard fixes the sequence of
// std::mt19937_64, so a seed gives the same bytes with every library.
int print_bytes(char** arguments) {
  std::mt19937_64 draw(number(arguments[0]));
  std::vector<char> bytes(number(arguments[1]));
  for (char& byte : bytes) {
    byte = static_cast<char>(draw() & 0xFF);
  }
  std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return std::cout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // Without a command this is -1, which matches none of the counts below and leads to the usage
  // text. Each command's count is compared before its function runs, as those functions index
  // their arguments unchecked.
  const int count = argc - 2;
  try {
    if (command == "states" && count == 4) {
      return print_states(argv + 2);
    }
    if (command == "replay" && count == 6) {
      return replay(argv + 2);
    }
    if (command == "judge" && count == 4) {
      return judge_state(argv + 2);
    }
    if (command == "bytes" && count == 2) {
      return print_bytes(argv + 2);
    }
  } catch (const std::exception& error) {
    std::cerr << "power_cut " << command << ": " << error.what() << '\n';
    // Status 2 keeps a tool that could not do its work apart from status 1, a state that was
    // judged and found at fault.
    return 2;
  }
  std::cerr << "usage: power_cut states LOG RANDOM SEED END_SECTOR\n"
               "       power_cut replay LOG RANDOM SEED END_SECTOR NUMBER IMAGE\n"
               "       power_cut judge CASE BEFORE STATE AFTER_RUN\n"
               "       power_cut bytes SEED COUNT\n";
  return 2;
}
