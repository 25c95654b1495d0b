/* Preloaded into the program by the tests to make system calls fail on demand.
 *
 *   SCRAMBLE_FAULT_ARM=PATH    count calls from the first successful open of PATH on
 *   SCRAMBLE_FAULT_LOG=FILE    append the name of every counted call to FILE, one a line
 *   SCRAMBLE_FAULT_AT=N        make the Nth counted call fail with EIO, without making it
 *   SCRAMBLE_FAULT_LATE=1      make it first, as a network file system may report a call
 *                              done whose reply was lost; calls that open files are still
 *                              failed unmade, as nothing could know what they created
 *   SCRAMBLE_NO_TMPFILE=1      refuse unnamed files, as file systems without them do
 *   SCRAMBLE_NO_LINKS=1        refuse second links and renames that must not replace, as
 *                              file systems without links do
 *
 * Writes to standard output and standard error are neither counted nor failed: they carry
 * what the tests check. */

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

static int armed;
static long counted;

static void record(const char* name) {
  const char* log = getenv("SCRAMBLE_FAULT_LOG");
  if (log == NULL) {
    return;
  }
  int (*real_open)(const char*, int, ...) =
      (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  ssize_t (*real_write)(int, const void*, size_t) =
      (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[64];
    const int length = snprintf(line, sizeof line, "%s\n", name);
    real_write(fd, line, (size_t)length);
    real_close(fd);
  }
}

enum { passes, fails_unmade, fails_made };

/* Whether this call is the one to fail, and how. */
static int fails(const char* name) {
  if (!armed) {
    return passes;
  }
  ++counted;
  record(name);
  const char* at = getenv("SCRAMBLE_FAULT_AT");
  if (at == NULL || atol(at) != counted) {
    return passes;
  }
  errno = EIO;
  return getenv("SCRAMBLE_FAULT_LATE") != NULL ? fails_made : fails_unmade;
}

/* The result of a call that was made but is reported to have failed. */
static int reported_failed(void) {
  errno = EIO;
  return -1;
}

static void arm_on(const char* path, int result) {
  const char* arm = getenv("SCRAMBLE_FAULT_ARM");
  if (!armed && result >= 0 && arm != NULL && path != NULL && strcmp(path, arm) == 0) {
    armed = 1;
  }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, #name))

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (fails("open") != passes) {
    return -1;
  }
  const int fd = REAL(open, int (*)(const char*, int, ...))(path, flags, mode);
  arm_on(path, fd);
  return fd;
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if ((flags & __O_TMPFILE) == __O_TMPFILE && getenv("SCRAMBLE_NO_TMPFILE") != NULL) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (fails("openat") != passes) {
    return -1;
  }
  const int fd = REAL(openat, int (*)(int, const char*, int, ...))(directory, path, flags, mode);
  arm_on(path, fd);
  return fd;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  const int failing = fd > STDERR_FILENO ? fails("write") : passes;
  if (failing == fails_unmade) {
    return -1;
  }
  const ssize_t result = REAL(write, ssize_t(*)(int, const void*, size_t))(fd, buffer, count);
  return failing == fails_made ? reported_failed() : result;
}

/* Each further call: fail it when its turn comes, else pass it on unchanged. The parameters
 * and arguments are lists in parentheses already. */
#define INTERCEPT(result, name, parameters, arguments)         \
  result name parameters {                                     \
    const int failing = fails(#name);                          \
    if (failing == fails_unmade) {                             \
      return (result)-1;                                       \
    }                                                          \
    /* NOLINTNEXTLINE(bugprone-macro-parentheses) */           \
    const result made = REAL(name, result(*) parameters) arguments; \
    return failing == fails_made ? (result)reported_failed() : made; \
  }

INTERCEPT(ssize_t, read, (int fd, void* buffer, size_t count), (fd, buffer, count))
INTERCEPT(ssize_t, pwrite, (int fd, const void* buffer, size_t count, off_t offset),
          (fd, buffer, count, offset))
INTERCEPT(off_t, lseek, (int fd, off_t offset, int whence), (fd, offset, whence))
INTERCEPT(int, close, (int fd), (fd))
INTERCEPT(int, fstat, (int fd, struct stat* info), (fd, info))
INTERCEPT(int, fstatat, (int directory, const char* path, struct stat* info, int flags),
          (directory, path, info, flags))
INTERCEPT(int, stat, (const char* path, struct stat* info), (path, info))
INTERCEPT(int, lstat, (const char* path, struct stat* info), (path, info))
INTERCEPT(ssize_t, readlink, (const char* path, char* buffer, size_t size), (path, buffer, size))
INTERCEPT(int, fsync, (int fd), (fd))
INTERCEPT(int, ftruncate, (int fd, off_t length), (fd, length))
INTERCEPT(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))
INTERCEPT(int, fchmod, (int fd, mode_t mode), (fd, mode))
INTERCEPT(ssize_t, flistxattr, (int fd, char* list, size_t size), (fd, list, size))
INTERCEPT(ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size),
          (fd, name, value, size))
INTERCEPT(int, fsetxattr, (int fd, const char* name, const void* value, size_t size, int flags),
          (fd, name, value, size, flags))
int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  if (getenv("SCRAMBLE_NO_LINKS") != NULL) {
    errno = EPERM;
    return -1;
  }
  const int failing = fails("linkat");
  if (failing == fails_unmade) {
    return -1;
  }
  const int made = REAL(linkat, int (*)(int, const char*, int, const char*, int))(
      from_directory, from, to_directory, to, flags);
  return failing == fails_made ? reported_failed() : made;
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
  if (getenv("SCRAMBLE_NO_LINKS") != NULL && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  const int failing = fails("renameat2");
  if (failing == fails_unmade) {
    return -1;
  }
  const int made = REAL(renameat2, int (*)(int, const char*, int, const char*, unsigned int))(
      from_directory, from, to_directory, to, flags);
  return failing == fails_made ? reported_failed() : made;
}

INTERCEPT(int, renameat, (int from_directory, const char* from, int to_directory, const char* to),
          (from_directory, from, to_directory, to))
INTERCEPT(ssize_t, pread, (int fd, void* buffer, size_t count, off_t offset),
          (fd, buffer, count, offset))
INTERCEPT(int, fremovexattr, (int fd, const char* name), (fd, name))
INTERCEPT(int, statfs, (const char* path, struct statfs* info), (path, info))
INTERCEPT(int, statx,
          (int directory, const char* path, int flags, unsigned int mask, struct statx* info),
          (directory, path, flags, mask, info))
INTERCEPT(int, unlinkat, (int directory, const char* path, int flags), (directory, path, flags))
