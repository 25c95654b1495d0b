#pragma once

// The ways an output comes to hold the new content, which each platform implements and
// write_output.cpp chooses among. What a run found under the output's name and holds open, the
// `output`, is the platform's own (posix/output.hpp, windows/output.hpp): the driver sees it
// only through these functions.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "file_identity.hpp"
#include "file_system.hpp"
#include "outcomes.hpp"

namespace scramble {

struct output;

// Closes what an output still holds open, unchecked: a way that needs a close checked closes
// it itself.
struct output_deleter {
  void operator()(output* output) const noexcept;
};
using output_ptr = std::unique_ptr<output, output_deleter>;

// Null when the output cannot be written at all: its links cannot be followed, its directory
// cannot be opened, or the system refuses to open it for writing as `cat > OUTPUT` would.
output_ptr open_output(const path_char* path);

// What stands under the output's name, as the run opened it.
output_kind kind_of(const output& output);

// The file that the run opened to write: none for a missing one.
std::optional<file_identity> identity_of(const output& output);

// A descriptor, device, pipe or terminal takes the content where it stands; a regular file
// behind one of the process's descriptors is put back as it was if the write fails.
bool write_where_it_stands(output& output, std::span<const unsigned char> content);

// A new file with exactly what any file created there gets, named only once it holds all of
// the content, synced.
bool add_new_file(output& output, std::span<const unsigned char> content);

// A new file with the output's content, owner, group, mode and attributes, synced, then put in
// place of the output, and synced there.
replacement replace_with_identical_file(output& output, std::span<const unsigned char> content);

// The output's own bytes overwritten, not atomically: it ends all new and synced, or, where
// that fails for good, all old again. Where the output is the file `transformed_from`,
// unchanged since, its old bytes are the transform of `content`.
bool rewrite_in_place(output& output, std::span<const unsigned char> content,
                      const file_state& transformed_from);

// Whether the output's name now holds another regular file than the one the run opened, with
// exactly `content`: another run on the same file may have put the very same bytes there
// meanwhile, or a rename reported as failed may have been made all the same. The file the run
// opened counts for nothing here: a way that failed on it has failed, whatever it shows.
bool another_file_holds_exactly(const output& output, std::span<const unsigned char> content);

// Whether a file's next bytes are `content`, read by `read(buffer)`, which fills `buffer` and
// returns how many bytes it read, in pieces that need no block of the content's size.
template <typename Read>
bool reads_exactly(std::span<const unsigned char> content, Read read) {
  std::array<unsigned char, std::size_t{64} << 10> piece;
  for (std::size_t offset = 0; offset < content.size(); offset += piece.size()) {
    const std::span<unsigned char> part(piece.data(),
                                        std::min(piece.size(), content.size() - offset));
    if (read(part) != part.size() ||
        !std::equal(part.begin(), part.end(),
                    content.begin() + static_cast<std::ptrdiff_t>(offset))) {
      return false;
    }
  }
  return true;
}

}  // namespace scramble
