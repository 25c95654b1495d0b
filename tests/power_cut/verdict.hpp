#pragma once

// What a crash state shows of one run of the program, and whether the program promises it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace power_cut {

// The output's bytes against the old ones and the new ones: a torn file has the new length
// and each of its blocks holds the old bytes or the new ones there, some of each.
enum class outcome { old_bytes, new_bytes, nothing, torn, wrong };

std::string_view name_of(outcome what);

// `old` is absent for an output that did not exist.
outcome compare(std::optional<std::span<const unsigned char>> old,
                std::span<const unsigned char> fresh, std::span<const unsigned char> seen,
                std::size_t block_size);

// A file as a state shows it.
struct file_seen {
  bool regular = false;
  std::vector<unsigned char> bytes;
  std::uint32_t mode = 0;  // with the type bits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t inode = 0;
};

// One directory of a run: the program's input (its output itself where it has no other),
// its output, a second link of the output, and every other name there.
struct run_directory {
  std::optional<file_seen> input;
  std::optional<file_seen> output;
  std::optional<file_seen> link;
  std::vector<std::string> other_names;
};

// How the program was run, and what it promises of that run after a power cut.
struct run_case {
  std::string_view name;
  bool rewrites_in_place;  // the output has a second link, so it is not replaced
  bool named_temporary;    // the new file has a name before it takes the output's
};

const run_case* find_case(std::string_view name);

// The new output holds the old bytes of input (or of output where it has no input) under the
// transform; a new output gets the mode that open(0666) gets under umask 022, and the owner
// and group of the run, root's.
inline constexpr std::uint32_t new_output_mode = 0100644;
inline constexpr std::size_t file_block_size = 4096;

std::vector<unsigned char> transformed(std::span<const unsigned char> bytes);

struct verdict {
  outcome output = outcome::wrong;
  bool stray = false;
  std::vector<std::string> faults;  // none when the state is one the program allows
};

// `after_run`: the state holds what the disk had once the run had ended with status 0.
verdict judge(const run_case& how, const run_directory& before, const run_directory& after,
              bool after_run);

}  // namespace power_cut
