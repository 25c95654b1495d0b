// The write over a file where it stands, and its undo, over the platform's calls.

#include "rewrite.hpp"

#include <scramble/transform.hpp>

#include <algorithm>
#include <memory>
#include <new>

namespace scramble {
namespace {

// How many failures a direction may still take again: a step that moves on restores them.
class retries {
 public:
  explicit retries(int attempts) : attempts_(attempts), left_(attempts) {}

  bool again(file_in_place& file, const outcome& failed) {
    if (left_ == 0) {
      return false;
    }
    --left_;
    return file.ready_to_try_again(failed);
  }
  void moved_on() { left_ = attempts_; }

 private:
  int attempts_;
  int left_;
};

// Old bytes of the file as they were: data, or a hole.
struct segment {
  std::uint64_t start;
  std::uint64_t end;
  bool is_data;  // else a hole
};

class rewrite {
 public:
  rewrite(file_in_place& file, std::span<const unsigned char> content, const old_content& old,
          new_length ends, const rewrite_limits& limits)
      : file_(file), content_(content), old_(old), ends_(ends), limits_(limits) {}

  // Where the undo makes the old bytes again, the piece it makes them in is taken before the
  // first byte is written: an undo that could not have it would leave the file torn.
  bool has_what_an_undo_needs() {
    if (!old_.bytes_are_transform_of_content) {
      return true;
    }
    piece_.reset(new (std::nothrow) unsigned char[std::max<std::size_t>(
        std::min(limits_.piece_size, content_.size()), 1)]);
    return piece_ != nullptr;
  }

  // The new bytes, the length and the finish, all of them written again after a finish that
  // fails (a failed sync may have dropped what it could not write), and written from a cut
  // where room runs out that only cutting the file frees.
  outcome write_all() {
    retries forward(limits_.attempts);
    bool cut = false;
    for (int pass = 0;; ++pass) {
      outcome done = write_pieces(forward);
      if (done) {
        done = cuts_to_length(forward);
      }
      if (done) {
        done = file_.finish();
      }
      if (done) {
        return done;
      }
      if (!cut && may_cut() && file_.cutting_frees_room_for(done)) {
        cut = true;
        pass = -1;  // as many passes from the cut
        reached_ = std::max(reached_, old_.length);
        if (const outcome cut_done = file_.set_length(old_.start); !cut_done) {
          return cut_done;
        }
        continue;
      }
      if (pass + 1 >= limits_.attempts || !forward.again(file_, done)) {
        return done;
      }
    }
  }

  // The old length, the old bytes up to where the write may have reached, and the metadata.
  // Every step is attempted even where an earlier one failed, and all of them are taken again
  // should any fail, as a failed sync leaves unknown which of them are kept.
  bool put_back() {
    std::uint64_t up_to = reached_;
    bool cut_first = false;
    for (int attempt = 0; attempt < limits_.undo_attempts; ++attempt) {
      outcome failed;
      const auto take = [&](outcome done) {
        if (!done && failed) {
          failed = done;
        }
        return static_cast<bool>(done);
      };
      bool out_of_room = false;
      // The old length comes first. A file that grew is cut back, which frees the room that
      // its growth took; one cut short is made long again, its cut end a hole, so that its old
      // bytes are written within it: a file system may keep room past the end of a write that
      // extends a file (XFS reserves it for the writes to come), which the file then holds.
      bool all_done = !cut_first || take(file_.set_length(old_.start));
      all_done = take(takes_old_length()) && all_done;
      for (const segment& part : segments_up_to(up_to)) {
        const outcome put =
            part.is_data ? put_back_data(part) : file_.make_hole(part.start, part.end);
        out_of_room = out_of_room || file_.cutting_frees_room_for(put);
        all_done = take(put) && all_done;
      }
      all_done = take(file_.finish_undo()) && all_done;
      if (all_done) {
        return true;
      }
      (void)file_.ready_to_try_again(failed);  // the next attempt tells what it did
      // Room that a sync does not free, cutting the file frees, where the old bytes reach its
      // old end: all of them are then written again from the start of the write.
      if (out_of_room && old_.start + old_bytes_length() == old_.length) {
        cut_first = true;
        up_to = old_.length;
      }
    }
    return false;
  }

 private:
  std::uint64_t end() const { return old_.start + content_.size(); }
  // Cutting the file at the start of the write loses nothing where the new bytes replace all
  // that follows it, or reach at least the old end.
  bool may_cut() const { return ends_ == new_length::content || end() >= old_.length; }

  // Each piece that fails is taken again where it failed.
  outcome write_pieces(retries& forward) {
    for (std::size_t done = 0; done < content_.size();) {
      const auto piece =
          content_.subspan(done, std::min(limits_.piece_size, content_.size() - done));
      const std::uint64_t at = old_.start + done;
      // A write reported failed may have been made all the same, in part or whole.
      reached_ = std::max(reached_, at + piece.size());
      if (const outcome written = file_.write_at(piece, at); !written) {
        if (!forward.again(file_, written)) {
          return written;
        }
        continue;
      }
      forward.moved_on();
      done += piece.size();
    }
    return {};
  }

  // A file longer than its new content is cut to it only once all of the new bytes are in: a
  // file system that cannot change a file's length can still take content of the same length.
  outcome cuts_to_length(retries& forward) {
    if (ends_ == new_length::kept || end() >= old_.length) {
      return {};
    }
    reached_ = std::max(reached_, old_.length);
    for (;;) {
      const outcome cut = file_.set_length(end());
      if (cut || !forward.again(file_, cut)) {
        return cut;
      }
    }
  }

  // The file's old length where it has another, or may have.
  outcome takes_old_length() {
    std::uint64_t now = 0;
    if (file_.length(now) && now == old_.length) {
      return {};
    }
    return file_.set_length(old_.length);
  }

  std::size_t old_bytes_length() const {
    return old_.bytes_are_transform_of_content ? content_.size() : old_.bytes.size();
  }

  // The old bytes of [at, at + length): read before, or made again from the new ones, a piece
  // at a time, which needs no second block of the file's size.
  std::span<const unsigned char> old_bytes(std::uint64_t at, std::size_t length) {
    const auto from = static_cast<std::size_t>(at - old_.start);
    if (!old_.bytes_are_transform_of_content) {
      return old_.bytes.subspan(from, length);
    }
    std::copy_n(content_.begin() + static_cast<std::ptrdiff_t>(from), length, piece_.get());
    transform_block_at(piece_.get(), length, at);
    return {piece_.get(), length};
  }

  outcome put_back_data(const segment& part) {
    outcome all_done;
    for (std::uint64_t at = part.start; at < part.end;) {
      const auto length =
          static_cast<std::size_t>(std::min<std::uint64_t>(limits_.piece_size, part.end - at));
      const outcome written = file_.write_at(old_bytes(at, length), at);
      if (!written && all_done) {
        all_done = written;
      }
      at += length;
    }
    return all_done;
  }

  // The old bytes that the write may have changed, up to `up_to`, as runs of data and of
  // holes, in the file's order.
  std::vector<segment> segments_up_to(std::uint64_t up_to) const {
    const std::uint64_t end = std::min(up_to, old_.start + old_bytes_length());
    std::vector<segment> parts;
    const auto add = [&](std::uint64_t from, std::uint64_t to, bool is_data) {
      if (from < std::min(to, end)) {
        parts.push_back({from, std::min(to, end), is_data});
      }
    };
    std::uint64_t at = old_.start;
    for (const byte_range& data : old_.data) {
      add(at, data.start, false);
      add(std::max(at, data.start), data.end, true);
      at = std::max(at, data.end);
    }
    add(at, end, false);
    return parts;
  }

  file_in_place& file_;
  std::span<const unsigned char> content_;
  const old_content& old_;
  new_length ends_;
  const rewrite_limits& limits_;
  std::uint64_t reached_ = 0;
  std::unique_ptr<unsigned char[]> piece_;  // of old bytes made again, as long as a piece
};

}  // namespace

bool write_in_place(file_in_place& file, std::span<const unsigned char> content,
                    const old_content& old, new_length ends, const rewrite_limits& limits) {
  rewrite write(file, content, old, ends, limits);
  const std::uint64_t end = old.start + content.size();
  if (!write.has_what_an_undo_needs() || (end > old.length && !file.reserve(end))) {
    return false;  // nothing was written
  }
  if (write.write_all()) {
    return true;
  }
  (void)write.put_back();  // the write fails either way; put_back has tried all it can
  return false;
}

}  // namespace scramble
