#pragma once

// What a file's descriptor tells of the file system that holds the file and of its inode
// flags, read once as the file is opened, so that every decision about it takes the same
// answers; and whether it shares blocks, asked once, where a way of writing it first needs it.

#include <cstdint>
#include <optional>

#include "posix/room.hpp"

namespace scramble::posix {

// The inode flags of `fd` (what chattr sets), or empty, with errno set, where its file system
// keeps none or does not tell.
std::optional<int> inode_flags_of(int fd);

class file_facts {
 public:
  file_facts() = default;
  // Read from `fd`, which must stay open as long as these are asked.
  explicit file_facts(int fd);

  int descriptor() const { return fd_; }

  // A FUSE file system may pass on files whose attributes and flags it keeps without showing
  // them, and shows a hole as data where it does not answer SEEK_DATA. A file system that
  // cannot be told counts as one.
  bool is_on_fuse() const;
  file_system_kind kind() const;
  // Only ext2, ext3 and ext4 keep blocks in reserve for root; other file systems count as free
  // blocks what no caller can have (Btrfs, its room for metadata).
  bool keeps_reserve_for_root() const;

  // Empty where the file system keeps none or did not tell, for the errno that
  // inode_flags_error() holds.
  const std::optional<int>& inode_flags() const { return inode_flags_; }
  int inode_flags_error() const { return inode_flags_error_; }
  // Asked again just before a rewrite in place begins: another program may have made the file
  // append-only since it was opened, and an append-only file cannot be cut back by an undo.
  void read_inode_flags_again();

  // Whether any of the file's blocks is shared with another file, as a copy made by reflink or
  // a snapshot shares them; empty where that cannot be told. The map of all of its blocks that
  // tells takes a while for a file of many pieces, so it is made only where first asked.
  std::optional<bool> shares_blocks();

 private:
  int fd_ = -1;
  // The magic numbers are 32 bits wide; on a 32-bit system f_type is a signed int, in which
  // Btrfs's is negative, so it is kept as the unsigned number it stands for.
  std::optional<std::uint32_t> file_system_;
  std::optional<int> inode_flags_;
  int inode_flags_error_ = 0;
  std::optional<std::optional<bool>> shares_blocks_;
};

}  // namespace scramble::posix
