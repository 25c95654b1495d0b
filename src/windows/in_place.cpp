// The fourth way of writing an output on Windows: where no identical new file can take its
// place, the file is rewritten where it is, as on POSIX. It is written in pieces, given its new
// length and flushed once; a piece that fails is tried again, a flush that fails has all of it
// written again, and only where going forward fails for good are the old bytes put back, with
// the old length, attributes and times, every step attempted. The run succeeds only once every
// new byte is written and flushed.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "rewrite.hpp"
#include "ways_of_writing.hpp"
#include "windows/console.hpp"
#include "windows/files.hpp"
#include "windows/io.hpp"
#include "windows/output.hpp"
#include "windows/output_calls.hpp"

namespace scramble {
namespace {

using windows::output_calls;
using windows::unique_handle;

// A step that fails is tried again, with about a second of waits in all in each direction: a flush
// may have freed room, or a scanner let go of the file.
constexpr int attempts_per_step = 20;
constexpr DWORD retry_delay_ms = 50;

struct undo {
  std::unique_ptr<unsigned char, decltype(&std::free)> block{nullptr, &std::free};
  std::size_t length = 0;

  std::span<const unsigned char> bytes() const { return {block.get(), length}; }
};

// The old bytes, read back from the very file that the output's handle holds, through a
// second handle on it: a file that has meanwhile taken the output's name never lends its
// bytes. A file that cannot be read this way (one that may be written but not read) is not
// rewritten, since its bytes could not be put back.
std::optional<undo> undo_of(HANDLE file) {
  const unique_handle reader =
      windows::own(::ReOpenFile(file, GENERIC_READ, windows::share_all, 0));
  LARGE_INTEGER size;
  if (!reader || !::GetFileSizeEx(reader.get(), &size) || size.QuadPart > INT32_MAX) {
    return std::nullopt;
  }
  undo old;
  old.length = static_cast<std::size_t>(size.QuadPart);
  // malloc(0) may return a null pointer, which would read as a failed allocation.
  old.block.reset(static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(old.length, 1))));
  if (!old.block ||
      windows::read_fully(reader.get(), {old.block.get(), old.length}) != old.length ||
      !windows::is_at_end(reader.get())) {
    return std::nullopt;
  }
  return old;
}

// The output's file, written where it stands through its handle.
class file_through_handle final : public file_in_place {
 public:
  file_through_handle(HANDLE file, const FILE_BASIC_INFO& basic_info, const output_calls& calls)
      : file_(file), basic_info_(basic_info), calls_(calls) {}

  outcome reserve(std::uint64_t length) override {
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    const outcome reserved = windows::outcome_of(
        ::SetFileInformationByHandle(file_, FileAllocationInfo, &room, sizeof room) != 0,
        step::set_length);
    // A file system that takes no allocation size, as Wine's, grows the file as it is written.
    switch (reserved.cause()) {
      case ERROR_CALL_NOT_IMPLEMENTED:
      case ERROR_NOT_SUPPORTED:
      case ERROR_INVALID_FUNCTION:
      case ERROR_INVALID_PARAMETER:
        return {};
      default:
        return reserved;
    }
  }

  outcome write_at(std::span<const unsigned char> bytes, std::uint64_t offset) override {
    return windows::outcome_of(calls_.write(file_, bytes, offset), step::write);
  }

  outcome length(std::uint64_t& length) override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file_, &size)) {
      return windows::failure_of(step::set_length);
    }
    length = static_cast<std::uint64_t>(size.QuadPart);
    return {};
  }

  outcome set_length(std::uint64_t length) override {
    return windows::outcome_of(calls_.set_length(file_, length), step::set_length);
  }

  // The old bytes are all data here: a hole is never put back, only zeros.
  outcome make_hole(std::uint64_t from, std::uint64_t to) override {
    const std::vector<unsigned char> zeros(static_cast<std::size_t>(to - from));
    return write_at(zeros, from);
  }

  outcome finish() override { return windows::outcome_of(calls_.flush(file_), step::sync); }

  // The times last, as every write moves them.
  outcome finish_undo() override {
    FILE_BASIC_INFO as_it_was = basic_info_;
    const outcome given = windows::outcome_of(
        ::SetFileInformationByHandle(file_, FileBasicInfo, &as_it_was, sizeof as_it_was) != 0,
        step::give_attributes);
    const outcome flushed = finish();
    return given ? flushed : given;
  }

  bool ready_to_try_again(const outcome&) override {
    ::Sleep(retry_delay_ms);
    return true;
  }

  bool cutting_frees_room_for(const outcome&) override { return false; }

 private:
  HANDLE file_;
  const FILE_BASIC_INFO& basic_info_;
  const output_calls& calls_;
};

}  // namespace

// Not atomic, so a console control event waits until it is done, or undone. Once the new
// bytes are flushed, the run has succeeded. Where neither the new bytes nor the old can be
// written (a disk that fails every write), the run fails with the file holding some of each,
// and its attributes and times as they were.
bool rewrite_in_place(output& output, std::span<const unsigned char> content,
                      const output_calls& calls) {
  const std::optional<undo> old = undo_of(output.handle());
  if (!old) {
    return false;
  }
  const windows::interruptions_held held;
  // Another program's file that has meanwhile taken the name is left alone, and so is the
  // file that the run opened, wherever it has gone.
  if (windows::identity_of(output.name()) != output.identity()) {
    return false;
  }
  file_through_handle file(output.handle(), output.basic_info(), calls);
  old_content before;
  before.length = old->length;
  before.bytes = old->bytes();
  before.data = {{0, old->length}};
  if (!write_in_place(file, content, before, new_length::content,
                      {calls.piece_size, attempts_per_step, attempts_per_step})) {
    return false;
  }
  held.hold_to_the_end();
  return true;
}

// The old bytes are read back in every case on Windows, where load.cpp records no state of the
// input.
bool rewrite_in_place(output& output, std::span<const unsigned char> content, const file_state&) {
  return rewrite_in_place(output, content, output_calls{});
}

}  // namespace scramble
