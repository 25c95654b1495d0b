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

#include "windows/console.hpp"
#include "windows/files.hpp"
#include "windows/io.hpp"
#include "windows/output_calls.hpp"
#include "write_output.hpp"

namespace scramble {
namespace {

using windows::output_calls;
using windows::unique_handle;

// A step that fails is tried again, with about a second of waits in all in each direction: a flush
// may have freed room, or a scanner let go of the file.
constexpr int attempts_per_step = 20;
constexpr DWORD retry_delay_ms = 50;

class retries {
 public:
  template <class Step>
  bool run(Step step) {
    while (!step()) {
      if (left_ == 0) {
        return false;
      }
      --left_;
      ::Sleep(retry_delay_ms);
    }
    return true;
  }

 private:
  int left_ = attempts_per_step;
};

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

class rewrite {
 public:
  rewrite(HANDLE file, const output_calls& calls) : file_(file), calls_(calls) {}

  // Writes `content` over the file's first bytes, cuts the file to its length and flushes it.
  // Returns whether all of it is written and flushed; `reached` says how far a write may have
  // changed the file. A flush that fails may have dropped what it could not write, so all of
  // it is written again before the next flush.
  bool write_all(std::span<const unsigned char> content, std::size_t old_length,
                 std::size_t& reached) {
    retries forward;
    return forward.run([&] {
      return write_pieces(content, forward, reached) &&
             cuts_to(content.size(), old_length, forward, reached) && calls_.flush(file_);
    });
  }

  // Puts the old bytes back up to `reached`, then the old length, attributes and times, and
  // flushes them. Every step is attempted even where an earlier one failed, and all of them are
  // taken again should any fail, as a failed flush leaves unknown what reached the disk.
  void put_back(const undo& old, const FILE_BASIC_INFO& basic_info, std::size_t reached) {
    retries backward;
    const std::span<const unsigned char> bytes = old.bytes().first(std::min(reached, old.length));
    // Where every attempt fails, the file stays torn, with its attributes and times as they were.
    (void)backward.run([&] {
      bool all_done = true;
      for (std::size_t done = 0; done < bytes.size();) {
        const auto piece = bytes.subspan(done, std::min(calls_.piece_size, bytes.size() - done));
        all_done = calls_.write(file_, piece, done) && all_done;
        done += piece.size();
      }
      if (reached > old.length) {
        all_done = calls_.set_length(file_, old.length) && all_done;
      }
      // The times last, as every write moves them.
      FILE_BASIC_INFO as_it_was = basic_info;
      all_done = ::SetFileInformationByHandle(file_, FileBasicInfo, &as_it_was, sizeof as_it_was) &&
                 all_done;
      return calls_.flush(file_) && all_done;
    });
  }

 private:
  // Each piece that fails is tried again where it failed.
  bool write_pieces(std::span<const unsigned char> content, retries& forward,
                    std::size_t& reached) {
    for (std::size_t done = 0; done < content.size();) {
      const auto piece = content.subspan(done, std::min(calls_.piece_size, content.size() - done));
      reached = std::max(reached, done + piece.size());
      if (!forward.run([&] { return calls_.write(file_, piece, done); })) {
        return false;
      }
      done += piece.size();
    }
    return true;
  }

  // A file longer than its new content is cut to it; the write has then reached its old end.
  bool cuts_to(std::size_t length, std::size_t old_length, retries& forward, std::size_t& reached) {
    if (length >= old_length) {
      return true;
    }
    reached = std::max(reached, old_length);
    return forward.run([&] { return calls_.set_length(file_, length); });
  }

  HANDLE file_;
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
  rewrite file(output.handle(), calls);
  std::size_t reached = 0;
  if (!file.write_all(content, old->length, reached)) {
    file.put_back(*old, output.basic_info(), reached);
    return false;
  }
  held.hold_to_the_end();
  return true;
}

bool rewrite_in_place(output& output, std::span<const unsigned char> content) {
  return rewrite_in_place(output, content, output_calls{});
}

}  // namespace scramble
