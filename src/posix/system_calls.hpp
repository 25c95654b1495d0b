#pragma once

// Linux calls that the C libraries declare differently or not at all. glibc wraps them, and
// its wrappers are what a preloaded library sees; musl has no wrapper for some of them yet, so
// those go to the kernel as system calls.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>  // RENAME_NOREPLACE
#include <linux/stat.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

namespace scramble::posix {

// glibc takes the request as an unsigned long and musl as an int; every request fits in both.
template <typename Argument>
int io_control(int fd, unsigned long request, Argument* argument) {
#if defined(__GLIBC__)
  return ::ioctl(fd, request, argument);
#else
  return ::ioctl(fd, static_cast<int>(request), argument);
#endif
}

inline int rename_without_replacing(int directory, const char* from, const char* to) {
#if defined(__GLIBC__)
  return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE);
#else
  return static_cast<int>(
      ::syscall(SYS_renameat2, directory, from, directory, to, RENAME_NOREPLACE));
#endif
}

inline int stat_attributes(int fd, struct statx& attributes) {
#if defined(__GLIBC__)
  return ::statx(fd, "", AT_EMPTY_PATH, 0, &attributes);
#else
  return static_cast<int>(::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, 0, &attributes));
#endif
}

// Neither C library declares capget.
inline bool has_capability_in_effect(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  return ::syscall(SYS_capget, &header, sets) == 0 &&
         (sets[capability / 32].effective & (1U << (capability % 32))) != 0;
}

// The mount that `fd` was reached through, as the kernel numbers it with `mask`: the
// STATX_MNT_ID of /proc/self/mountinfo (Linux 5.8) or the STATX_MNT_ID_UNIQUE of listmount and
// statmount (Linux 6.8). Empty where the kernel does not tell.
inline constexpr unsigned int mountinfo_mount_id = 0x1000U;
inline constexpr unsigned int unique_mount_id = 0x4000U;
inline std::optional<std::uint64_t> mount_id_of(int fd, unsigned int mask) {
  struct statx info {};
#if defined(__GLIBC__)
  const int result = ::statx(fd, "", AT_EMPTY_PATH, mask, &info);
#else
  const int result = static_cast<int>(::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, mask, &info));
#endif
  if (result != 0 || (info.stx_mask & mask) == 0) {
    return std::nullopt;
  }
  return info.stx_mnt_id;
}

// listmount and statmount (Linux 6.8), which neither C library declares yet. Every processor
// built here numbers them alike.
inline constexpr long statmount_number = 457;
inline constexpr long listmount_number = 458;

struct mount_id_request {
  std::uint32_t size = sizeof(mount_id_request);
  std::uint32_t spare = 0;
  std::uint64_t mount_id = 0;
  // What statmount is to tell; the last ID that listmount gave, to go on after it.
  std::uint64_t parameter = 0;
};
// The mount ID that stands for the root of the process's mount namespace (LSMT_ROOT).
inline constexpr std::uint64_t root_of_namespace = ~std::uint64_t{0};

// Fills `ids` with the IDs of the mounts after `request.parameter`; how many, or -1.
inline long list_mounts(const mount_id_request& request, std::span<std::uint64_t> ids) {
  return ::syscall(listmount_number, &request, ids.data(), ids.size(), 0);
}

inline int stat_mount(const mount_id_request& request, std::span<unsigned char> status) {
  return static_cast<int>(::syscall(statmount_number, &request, status.data(), status.size(), 0));
}

}  // namespace scramble::posix
