// What a file is besides its bytes: carried over to a new file, or kept through a write.

#include "posix/attributes.hpp"

#include <fcntl.h>
#include <linux/fs.h>  // FS_IOC_GETFLAGS
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "posix/io.hpp"
#include "posix/system_calls.hpp"

namespace scramble::posix {
namespace {

// Capabilities that a program gains when it runs, which the kernel removes when it is written.
constexpr char file_capabilities[] = "security.capability";

// The access control list, which a new file may get from its directory.
constexpr char access_acl[] = "system.posix_acl_access";

bool is_member_of(gid_t group) {
  if (::getegid() == group) {
    return true;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (count < 0) {
    return false;
  }
  const auto end = groups.begin() + std::min<std::ptrdiff_t>(count, std::ssize(groups));
  return std::find(groups.begin(), end, group) != end;
}

// Whether the ID map at `path` maps every ID, as that of the initial user namespace does.
bool maps_every_id(const char* path) {
  std::FILE* const map = std::fopen(path, "re");
  if (map == nullptr) {
    return false;
  }
  unsigned long inside = 1;
  unsigned long outside = 1;
  unsigned long count = 0;
  const bool every_id = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3 &&
                        inside == 0 && outside == 0 && count == 0xFFFFFFFFUL;
  (void)std::fclose(map);  // only read
  return every_id;
}

// A FUSE file system may pass on files whose attributes and flags it keeps without showing
// them, so that what it does not show cannot be taken for what is not there. A file system
// that cannot be told counts as one.
bool is_on_fuse(int fd) {
  struct statfs file_system;
  return ::fstatfs(fd, &file_system) != 0 || file_system.f_type == FUSE_SUPER_MAGIC;
}

constexpr outcome not_shown{step::give_attributes, reason::not_shown};
constexpr outcome not_given{step::give_attributes, reason::not_given};

outcome failed_to_give() {
  return failure_of(step::give_attributes);
}

// Whether the file `fd` shows what `matches(info)` asks of its status.
template <typename Matches>
outcome shows(int fd, Matches matches) {
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    return failed_to_give();
  }
  return matches(now) ? outcome{} : not_given;
}

// The names of the attributes of `fd`, each ended by a zero byte; empty where its file system
// keeps none, and empty too when they cannot be listed.
outcome list_attributes(int fd, std::string& names) {
  names.clear();
  const ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) {
    const outcome unlisted = failed_to_give();
    // A file system without attributes has no access list either, unless one can be read.
    if (unlisted.cause() != ENOTSUP || ::fgetxattr(fd, access_acl, nullptr, 0) >= 0 ||
        (errno != ENOTSUP && errno != ENODATA)) {
      return unlisted;
    }
    return is_on_fuse(fd) ? not_shown : outcome{};
  }
  names.assign(static_cast<std::size_t>(size), '\0');
  const ssize_t listed = names.empty() ? 0 : ::flistxattr(fd, names.data(), names.size());
  if (listed < 0) {
    return failed_to_give();
  }
  names.resize(static_cast<std::size_t>(listed));
  return {};
}

// The value of attribute `name` of `fd` in `value`. One that changed between its measure and
// its read is not taken as read.
outcome read_attribute(int fd, const char* name, std::vector<char>& value) {
  const ssize_t length = ::fgetxattr(fd, name, nullptr, 0);
  if (length < 0) {
    return failed_to_give();
  }
  value.resize(static_cast<std::size_t>(length));
  const ssize_t read = ::fgetxattr(fd, name, value.data(), value.size());
  if (read < 0) {
    return failed_to_give();
  }
  return read == length ? outcome{} : not_given;
}

// A value that may not be set can still be there already: a label that the file system gives
// every new file in the directory, say. Fails with the cause of the refusal to set it.
outcome copy_attribute(int from, int to, const char* name, std::vector<char>& value,
                       std::vector<char>& present) {
  if (const outcome read = read_attribute(from, name, value); !read) {
    return read;
  }
  if (::fsetxattr(to, name, value.data(), value.size(), 0) == 0) {
    return {};
  }
  const outcome refusal = failed_to_give();
  return read_attribute(to, name, present) && present == value ? outcome{} : refusal;
}

// The flags of `fd` that a new file must share, or nothing where its file system keeps none.
constexpr int carried_flags =
    FS_FL_USER_MODIFIABLE | FS_JOURNAL_DATA_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;

std::optional<int> inode_flags(int fd) {
  int flags = 0;
  if (io_control(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    return std::nullopt;
  }
  return flags & carried_flags;
}

outcome copy_flags(int from, int to) {
  const std::optional<int> wanted = inode_flags(from);
  const outcome read = outcome_of(wanted.has_value(), step::give_attributes);
  if (!wanted && is_on_fuse(from)) {
    return not_shown;
  }
  const std::optional<int> now = inode_flags(to);
  if (now == wanted) {
    return {};
  }
  if (!read) {
    return read;
  }
  int flags = 0;
  if (!now || io_control(to, FS_IOC_GETFLAGS, &flags) != 0) {
    return failed_to_give();
  }
  flags = (flags & ~carried_flags) | *wanted;
  if (io_control(to, FS_IOC_SETFLAGS, &flags) != 0) {
    return failed_to_give();
  }
  return inode_flags(to) == wanted ? outcome{} : not_given;
}

// The extended flags that tell what became of a file rather than what it is to be: whether it
// has attributes, which follows from them, and whether it ever had room reserved beyond its
// end, which a new file gets only from being written.
constexpr std::uint32_t state_flags = FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC;

// The extended flags (no defragmenting, file streams and the like, besides those above) but for
// the state flags, the extent size hints and the quota project, as FS_IOC_FSGETXATTR tells them.
struct fsxattr_fields {
  std::uint32_t flags;
  std::uint32_t extent_size;
  std::uint32_t copy_extent_size;
  std::uint32_t project;
  bool operator==(const fsxattr_fields&) const = default;
};

std::optional<fsxattr_fields> fsxattr_of(int fd) {
  struct fsxattr attributes {};
  if (io_control(fd, FS_IOC_FSGETXATTR, &attributes) != 0) {
    return std::nullopt;
  }
  return fsxattr_fields{attributes.fsx_xflags & ~state_flags, attributes.fsx_extsize,
                        attributes.fsx_cowextsize, attributes.fsx_projid};
}

outcome copy_fsxattr(int from, int to) {
  const std::optional<fsxattr_fields> wanted = fsxattr_of(from);
  const outcome read = outcome_of(wanted.has_value(), step::give_attributes);
  if (!wanted && is_on_fuse(from)) {
    return not_shown;
  }
  if (fsxattr_of(to) == wanted) {
    return {};
  }
  if (!read) {
    return read;
  }
  struct fsxattr attributes {};
  if (io_control(to, FS_IOC_FSGETXATTR, &attributes) != 0) {
    return failed_to_give();
  }
  attributes.fsx_xflags = (attributes.fsx_xflags & state_flags) | wanted->flags;
  attributes.fsx_extsize = wanted->extent_size;
  attributes.fsx_cowextsize = wanted->copy_extent_size;
  attributes.fsx_projid = wanted->project;
  if (io_control(to, FS_IOC_FSSETXATTR, &attributes) != 0) {
    return failed_to_give();
  }
  return fsxattr_of(to) == wanted ? outcome{} : not_given;
}

}  // namespace

outcome copy_inode_flags(int from, int to) {
  const outcome flags = copy_flags(from, to);
  return flags ? copy_fsxattr(from, to) : flags;
}

bool keeps_privileges_when_written(int fd, const struct stat& info) {
  if (::fgetxattr(fd, file_capabilities, nullptr, 0) >= 0) {
    return false;
  }
  if ((info.st_mode & (S_ISUID | S_ISGID)) == 0) {
    return true;
  }
  if (::geteuid() == info.st_uid && ((info.st_mode & S_ISGID) == 0 || is_member_of(info.st_gid))) {
    return true;
  }
  // The kernel leaves the bits to a writer with CAP_FSETID, where it can map the file's owner
  // and group into the writer's user namespace; every ID maps into the initial one.
  return has_capability_in_effect(CAP_FSETID) && maps_every_id("/proc/self/uid_map") &&
         maps_every_id("/proc/self/gid_map");
}

outcome restore_set_id_bits(int fd, mode_t mode) {
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    return failed_to_give();
  }
  return (now.st_mode & 07777) == mode ? outcome{}
                                       : outcome_of(::fchmod(fd, mode) == 0, step::give_attributes);
}

outcome copy_owner(int fd, const struct stat& wanted) {
  const auto has_owner = [&] {
    return shows(fd, [&](const struct stat& now) {
      return now.st_uid == wanted.st_uid && now.st_gid == wanted.st_gid;
    });
  };
  if (has_owner()) {
    return {};
  }
  // The owner and group, else the group alone; whatever could be given shows in the file's
  // owner and group afterwards.
  if (::fchown(fd, wanted.st_uid, wanted.st_gid) == 0 ||
      ::fchown(fd, static_cast<uid_t>(-1), wanted.st_gid) == 0) {
    return has_owner();
  }
  const outcome refusal = failed_to_give();
  return has_owner() ? outcome{} : refusal;
}

outcome copy_extended_attributes(int from, int to) {
  std::string names;
  if (const outcome listed = list_attributes(from, names); !listed) {
    return listed;
  }
  bool access_list_copied = false;
  std::vector<char> value;
  std::vector<char> present;
  for (std::size_t start = 0; start < names.size(); start += std::strlen(&names[start]) + 1) {
    const char* name = &names[start];
    if (const outcome copied = copy_attribute(from, to, name, value, present); !copied) {
      return copied;
    }
    access_list_copied = access_list_copied || std::strcmp(name, access_acl) == 0;
  }
  if (access_list_copied || ::fremovexattr(to, access_acl) == 0) {
    return {};
  }
  // A default list of the directory gave the new file an access list that the old one lacked;
  // having none to remove is as good.
  const outcome removal = failed_to_give();
  return removal.cause() == ENODATA || removal.cause() == ENOTSUP ? outcome{} : removal;
}

outcome has_owner_and_mode_of(int fd, const struct stat& wanted) {
  return shows(fd, [&](const struct stat& now) {
    return now.st_uid == wanted.st_uid && now.st_gid == wanted.st_gid &&
           now.st_mode == wanted.st_mode;
  });
}

bool is_append_only_directory(int directory) {
  // The attributes need no right to read the directory; the flags below do.
  struct statx attributes;
  if (stat_attributes(directory, attributes) == 0 &&
      (attributes.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
    return (attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
  }
  int flags = 0;
  return io_control(directory, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

}  // namespace scramble::posix
