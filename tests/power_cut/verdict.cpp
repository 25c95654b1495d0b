// The rules that a crash state of a run must keep.

#include "verdict.hpp"

#include <algorithm>
#include <array>

namespace power_cut {
namespace {

// Judges one crash state by comparing a directory as it was before the run with the same directory
// after the power cut. The judge works out the new bytes from the old ones, classifies the output
// against both, then checks metadata, the input, the second link and leftover names. Each broken
// rule adds a text to the verdict's faults, so one state can report several. The table holds the
// run cases, whose two flags decide which torn outputs and leftover names are tolerated.
constexpr std::array<run_case, 6> cases{{
    {"replace", false, false},
    {"self", false, false},
    {"named-temporary", false, true},
    {"new", false, false},
    {"new-without-proc", false, true},
    {"hard-link", true, false},
}};

// The four-iterator form also compares lengths, so a mere prefix is no match and neither span is
// read past its end.
bool same_bytes(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string describe(const file_seen& file) {
  if (!file.regular) {
    return "not a regular file";
  }
  // True for an empty file too, which is why the text below also asks for at least one byte.
  const bool zeros =
      std::all_of(file.bytes.begin(), file.bytes.end(), [](unsigned char b) { return b == 0; });
  return std::to_string(file.bytes.size()) + " bytes" +
         (zeros && !file.bytes.empty() ? " of zeros" : "");
}

bool same_metadata(const file_seen& a, const file_seen& b) {
  return a.mode == b.mode && a.owner == b.owner && a.group == b.group;
}

}  // namespace

std::string_view name_of(outcome what) {
  switch (what) {
    case outcome::old_bytes:
      return "old";
    case outcome::new_bytes:
      return "new";
    case outcome::nothing:
      return "nothing";
    case outcome::torn:
      return "torn";
    case outcome::wrong:
      break;
  }
  return "wrong";
}

// The new bytes are tried first, so where old and new are equal the answer is new_bytes.
// `block_size` must not be zero, or the loop would never advance.
outcome compare(std::optional<std::span<const unsigned char>> old,
                std::span<const unsigned char> fresh, std::span<const unsigned char> seen,
                std::size_t block_size) {
  if (same_bytes(seen, fresh)) {
    return outcome::new_bytes;
  }
  if (!old) {
    return outcome::wrong;
  }
  if (same_bytes(seen, *old)) {
    return outcome::old_bytes;
  }
  if (seen.size() != fresh.size() || old->size() != fresh.size()) {
    return outcome::wrong;
  }
  // The last block may be short: 5000 bytes in blocks of 4096 give lengths 4096 and 904.
  for (std::size_t offset = 0; offset < seen.size(); offset += block_size) {
    const std::size_t length = std::min(block_size, seen.size() - offset);
    const auto block = seen.subspan(offset, length);
    if (!same_bytes(block, fresh.subspan(offset, length)) &&
        !same_bytes(block, old->subspan(offset, length))) {
      return outcome::wrong;
    }
  }
  // Each block matched one side while the whole matched neither, so there is at least one block of
  // each.
  return outcome::torn;
}

// The pointer leads into the static table, so it stays valid and the caller must not free it; an
// unknown name gives null.
const run_case* find_case(std::string_view name) {
  const auto found =
      std::find_if(cases.begin(), cases.end(), [&](const run_case& c) { return c.name == name; });
  return found == cases.end() ? nullptr : &*found;
}

std::vector<unsigned char> transformed(std::span<const unsigned char> bytes) {
  std::vector<unsigned char> result(bytes.size());
  for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
    // The sum wraps modulo 256: at offset 1, byte 0x60 becomes 0x5B - 0x60 = 0xFB. Applying it
    // again gives 0x5B - 0xFB = 0x60, the old byte.
    result[offset] = static_cast<unsigned char>(0x5A + offset - bytes[offset]);
  }
  return result;
}

verdict judge(const run_case& how, const run_directory& before, const run_directory& after,
              bool after_run) {
  verdict result;
  const auto fault = [&](std::string text) { result.faults.push_back(std::move(text)); };
  // Without an input the output is dereferenced, so `before` must hold at least one of the two.
  const file_seen& source = before.input ? *before.input : *before.output;
  const std::vector<unsigned char> fresh = transformed(source.bytes);
  const bool replaces = before.output.has_value();

  if (!after.output) {
    result.output = outcome::nothing;
  } else if (!after.output->regular) {
    result.output = outcome::wrong;
  } else if (replaces) {
    result.output =
        compare(std::span(before.output->bytes), fresh, after.output->bytes, file_block_size);
  } else {
    result.output = compare(std::nullopt, fresh, after.output->bytes, file_block_size);
  }

  switch (result.output) {
    case outcome::wrong:
      fault("the output holds " + describe(*after.output) + ", neither the old bytes nor the new");
      break;
    case outcome::nothing:
      if (replaces) {
        fault("the output is gone");
      }
      break;
    // Only a rewrite in place may be caught half done, and only until the run has ended.
    case outcome::torn:
      if (!how.rewrites_in_place) {
        fault("the output is torn between the old bytes and the new");
      } else if (after_run) {
        fault("the run had ended, and the output is torn between the old bytes and the new");
      }
      break;
    case outcome::old_bytes:
      if (after_run) {
        fault("the run had ended, and the output holds the old bytes");
      }
      break;
    case outcome::new_bytes:
      break;
  }
  // A wrong output is already reported. For a new output, `expected` keeps owner and group 0.
  if (after.output && result.output != outcome::wrong) {
    file_seen expected;
    expected.mode = new_output_mode;
    const file_seen& meta = replaces ? *before.output : expected;
    if (!same_metadata(*after.output, meta)) {
      fault("the output's mode, owner or group changed");
    }
  }

  if (before.input) {
    if (!after.input || !after.input->regular ||
        !same_bytes(after.input->bytes, before.input->bytes) ||
        !same_metadata(*after.input, *before.input)) {
      fault("the input changed");
    }
  }
  if (before.link) {
    if (!after.link || !after.output || after.link->inode != after.output->inode) {
      fault("the output and its second link are no longer one file with both names");
    }
  }

  for (const std::string& name : after.other_names) {
    const bool temporary = name.starts_with(".scrmb");
    // Set even for a tolerated name: with old bytes in the named-temporary case, a `.scrmb` name
    // marks the state as stray but adds no fault.
    result.stray = result.stray || temporary;
    // A name from the start is left beside the untouched output, or in place of a new one,
    // by a power cut before the rename is on the disk; never beside the new bytes.
    const bool documented =
        temporary && how.named_temporary &&
        (result.output == outcome::old_bytes || result.output == outcome::nothing);
    if (!documented) {
      fault("a stray name " + name);
    }
  }
  return result;
}

}  // namespace power_cut
