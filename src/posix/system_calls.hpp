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

#include <cstdio>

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

}  // namespace scramble::posix
