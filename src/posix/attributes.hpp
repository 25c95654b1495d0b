#pragma once

// What a file is besides its bytes, and how much of it a new file can be given or a write
// keeps: owner, group, mode, extended attributes with the access list, and the privileges
// that writing clears.

#include <sys/stat.h>
#include <sys/types.h>

#include "outcomes.hpp"

namespace scramble::posix {

// Writing a file clears its capabilities, and its set-ID bits unless the writer has
// CAP_FSETID over the file. Otherwise only the file's owner, in the file's group, can be sure
// to set the bits again, and no one here sets capabilities again; a file they would be lost
// from is not rewritten.
bool keeps_privileges_when_written(int fd, const struct stat& info);

// Each step below that gives a file what it should have fails with the cause of the call that
// failed, or, where the file shows otherwise with no call failing, with reason::not_given; with
// reason::not_shown where a FUSE file system does not show what it keeps.

// The set-ID bits that a write cleared, set again.
outcome restore_set_id_bits(int fd, mode_t mode);

// The owner and group of `wanted`, as far as this user may give them: only a privileged user
// may give a file away, but a member of its group may still keep the group. Done once the
// file has both.
outcome copy_owner(int fd, const struct stat& wanted);

// Every extended attribute that this user can see, from `from` to `to`: access control lists,
// security labels, capabilities and users' attributes. Done once `to` has each as `from` has
// it and no access list that it got from its directory where `from` has none; a label or
// capabilities that this user may not set make the copy fail rather than be lost.
outcome copy_extended_attributes(int from, int to);

// Done where the file has the owner, group and mode of `wanted`.
outcome has_owner_and_mode_of(int fd, const struct stat& wanted);

// The inode flags that an owner may set (nodump, noatime, synchronous writes, no copy on write
// and the like), the extended ones (no defragmenting, extent size hints) and the quota
// project, from `from` to `to`, which must still be empty for some of them to take. Done once
// `to` has them as `from` does.
outcome copy_inode_flags(int from, int to);

// A directory that takes new names but lets none be replaced or removed (chattr +a), where a
// new file would keep its temporary name.
bool is_append_only_directory(int directory);

}  // namespace scramble::posix
