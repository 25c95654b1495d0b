/* Preloaded into the program by the tests to make system calls fail on demand.
 *
 *   SCRAMBLE_FAULT_ARM=PATH    count calls from the first successful open of PATH on
 *   SCRAMBLE_FAULT_LOG=FILE    append the name of every counted call to FILE, one a line
 *   SCRAMBLE_FAULT_AT=N        make the Nth counted call fail with EIO, without making it
 *   SCRAMBLE_FAULT_LATE=1      make it first, as a network file system may report a call
 *                              done whose reply was lost; calls that open files are still
 *                              failed unmade, as nothing could know what they created
 *   SCRAMBLE_FAULT_AGAIN_AT=M  make the Mth counted call fail too, as the Nth does
 *   SCRAMBLE_FAULT_AGAIN_LATE=1  make that one first, as SCRAMBLE_FAULT_LATE does
 *   SCRAMBLE_FAULT_FROM=N      make every counted call from the Nth on fail, unmade, as a
 *                              disk that has failed for good fails them
 *   SCRAMBLE_FAULT_ERROR=N     fail them with errno N instead
 *   SCRAMBLE_NO_TMPFILE=1      refuse unnamed files, as file systems without them do
 *   SCRAMBLE_NO_LINKS=1        refuse second links and renames that must not replace, as
 *                              file systems without links do
 *   SCRAMBLE_NO_NOREPLACE=1    refuse only renames that must not replace, as file systems
 *                              with links but without that flag do
 *   SCRAMBLE_REFUSE=NAME       refuse every counted call of NAME, with EPERM or the errno in
 *   SCRAMBLE_REFUSE_ERROR=N      N, as a file system that lacks it refuses it
 *
 * Another process at work on the output's name meanwhile:
 *   SCRAMBLE_INTRUDE_AT=N      just before the Nth counted call, put a new file under the
 *   SCRAMBLE_INTRUDE_NAME=PATH   name PATH, replacing the file that has it, if any,
 *   SCRAMBLE_INTRUDE_BYTES=S     holding the bytes S
 *
 * Another process at work on the files meanwhile, as a shell command:
 *   SCRAMBLE_RUN_AT=N[,M...]   just before each of these counted calls, run the command
 *   SCRAMBLE_RUN_COMMAND=C       C with /bin/sh in the program's working directory, and wait
 *                                for it to end; it finds the call's number in SCRAMBLE_CALL,
 *                                and runs without this library and with no signal blocked
 *   SCRAMBLE_SET_ATTRIBUTE=PATH  first give PATH the extended attribute user.set-meanwhile,
 *                                there before the command runs, or with no command at all
 *
 * A signal meanwhile:
 *   SCRAMBLE_SIGNAL_AT=N       just before the Nth counted call, send the process SIGTERM
 *
 * Mount calls missing, as from a kernel before Linux 6.8:
 *   SCRAMBLE_NO_MOUNT_CALLS=1  fail listmount and statmount with ENOSYS
 *
 * The log names an open that asks to write as "open for writing" or "openat for writing".
 *
 * Writes to standard output and standard error are neither counted nor failed: they carry
 * what the tests check.
 *
 * Every file-system call that the program imports is wrapped here, and no other:
 * shim_covers_imports.cmake compares the two lists, and names the calls that either lacks. A
 * new call is most often one INTERCEPT line below. */

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

static int armed;
static long counted;

/* The next definition, after this library's, of the function at `function`, looked up by the
 * symbol that the headers gave it, which its address tells: on a 32-bit system with 64-bit
 * offsets and times, fstat is __fstat64_time64, and dlsym(RTLD_NEXT, "fstat") would give the
 * call that fills the narrower structure. */
static void* next_definition(void* function, const char* name) {
  Dl_info symbol;
  if (dladdr(function, &symbol) != 0 && symbol.dli_sname != NULL) {
    name = symbol.dli_sname;
  }
  return dlsym(RTLD_NEXT, name);
}

#define REAL(name, type) ((type)next_definition((void*)&(name), #name))

/* What the other process does, with the real calls, uncounted. Its failure shows on standard
 * error, which the tests expect to be empty. */
static void intrude(void) {
  const char* name = getenv("SCRAMBLE_INTRUDE_NAME");
  const char* bytes = getenv("SCRAMBLE_INTRUDE_BYTES");
  char staged[4096];
  if (name == NULL || bytes == NULL ||
      snprintf(staged, sizeof staged, "%s.another", name) >= (int)sizeof staged) {
    return;
  }
  const int fd = REAL(openat, int (*)(int, const char*, int, ...))(
      AT_FDCWD, staged, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const size_t length = strlen(bytes);
  const int written = fd >= 0 && REAL(write, ssize_t(*)(int, const void*, size_t))(
                                     fd, bytes, length) == (ssize_t)length;
  const int closed = fd >= 0 && REAL(close, int (*)(int))(fd) == 0;
  if (!written || !closed ||
      REAL(renameat, int (*)(int, const char*, int, const char*))(AT_FDCWD, staged, AT_FDCWD,
                                                                  name) != 0) {
    static const char report[] = "fault_injection: the other process failed\n";
    REAL(write, ssize_t(*)(int, const void*, size_t))(STDERR_FILENO, report, sizeof report - 1);
  }
}

/* Whether `list`, numbers separated by commas, holds the number of the call just counted. */
static int names_this_call(const char* list) {
  for (const char* at = list; at != NULL && *at != '\0'; at = strchr(at, ',')) {
    at += *at == ',';
    if (atol(at) == counted) {
      return 1;
    }
  }
  return 0;
}

/* Runs the command of SCRAMBLE_RUN_COMMAND and waits for it, with the real calls, uncounted.
 * A command that cannot be run or that fails shows on standard error, which the tests expect
 * to be empty. */
static void run_command(void) {
  const char* command = getenv("SCRAMBLE_RUN_COMMAND");
  const pid_t child = command != NULL ? fork() : -1;
  if (child == 0) {
    char call[32];
    (void)snprintf(call, sizeof call, "%ld", counted);
    sigset_t none;
    (void)sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, NULL);
    if (unsetenv("LD_PRELOAD") == 0 && setenv("SCRAMBLE_CALL", call, 1) == 0) {
      (void)execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    }
    _exit(127);
  }
  int status = -1;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    static const char report[] = "fault_injection: the command failed\n";
    REAL(write, ssize_t(*)(int, const void*, size_t))(STDERR_FILENO, report, sizeof report - 1);
  }
}

/* Gives the file of SCRAMBLE_SET_ATTRIBUTE an attribute of its own, with the real call,
 * uncounted, as another program that changes nothing else of the file. A failure shows on
 * standard error. */
static void set_attribute(void) {
  const char* path = getenv("SCRAMBLE_SET_ATTRIBUTE");
  static const char value[] = "set meanwhile";
  if (path != NULL && REAL(setxattr, int (*)(const char*, const char*, const void*, size_t, int))(
                          path, "user.set-meanwhile", value, sizeof value - 1, 0) != 0) {
    static const char report[] = "fault_injection: the attribute cannot be set\n";
    REAL(write, ssize_t(*)(int, const void*, size_t))(STDERR_FILENO, report, sizeof report - 1);
  }
}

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

/* Whether the call just counted is the one that the environment variable `at` names, and if
 * so how it fails: made first where the variable `late` is set. */
static int chosen_failure(const char* at, const char* late) {
  const char* chosen = getenv(at);
  if (chosen == NULL || atol(chosen) != counted) {
    return passes;
  }
  const char* error = getenv("SCRAMBLE_FAULT_ERROR");
  errno = error != NULL ? atoi(error) : EIO;
  return getenv(late) != NULL ? fails_made : fails_unmade;
}

/* Whether this call is one to fail, and how. */
static int fails(const char* name) {
  if (!armed) {
    return passes;
  }
  ++counted;
  record(name);
  const char* intrusion = getenv("SCRAMBLE_INTRUDE_AT");
  if (intrusion != NULL && atol(intrusion) == counted) {
    intrude();
  }
  if (names_this_call(getenv("SCRAMBLE_RUN_AT"))) {
    const int saved = errno;
    set_attribute();
    if (getenv("SCRAMBLE_RUN_COMMAND") != NULL) {
      run_command();
    }
    errno = saved;
  }
  const char* signal_at = getenv("SCRAMBLE_SIGNAL_AT");
  if (signal_at != NULL && atol(signal_at) == counted) {
    raise(SIGTERM);
  }
  const char* refused = getenv("SCRAMBLE_REFUSE");
  if (refused != NULL && strcmp(refused, name) == 0) {
    const char* error = getenv("SCRAMBLE_REFUSE_ERROR");
    errno = error != NULL ? atoi(error) : EPERM;
    return fails_unmade;
  }
  const char* from = getenv("SCRAMBLE_FAULT_FROM");
  if (from != NULL && counted >= atol(from)) {
    const char* error = getenv("SCRAMBLE_FAULT_ERROR");
    errno = error != NULL ? atoi(error) : EIO;
    return fails_unmade;
  }
  const int first = chosen_failure("SCRAMBLE_FAULT_AT", "SCRAMBLE_FAULT_LATE");
  return first != passes ? first
                         : chosen_failure("SCRAMBLE_FAULT_AGAIN_AT", "SCRAMBLE_FAULT_AGAIN_LATE");
}

/* The result of a call that was made but is reported to have failed. */
static int reported_failed(void) {
  const char* error = getenv("SCRAMBLE_FAULT_ERROR");
  errno = error != NULL ? atoi(error) : EIO;
  return -1;
}

/* An open is logged for what it asks, so that the tests can find the output's. */
static const char* open_call(const char* name, int flags) {
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return name;
  }
  return strcmp(name, "open") == 0 ? "open for writing" : "openat for writing";
}

static void arm_on(const char* path, int result) {
  const char* arm = getenv("SCRAMBLE_FAULT_ARM");
  if (!armed && result >= 0 && arm != NULL && path != NULL && strcmp(path, arm) == 0) {
    armed = 1;
  }
}

/* The mount table changes as other processes mount and unmount (other tests beside this one),
 * and the kernel hands /proc/self/mountinfo out a page a read, so only the first read of it is
 * counted, as only the first listmount and the first statmount below: the calls of a run, and
 * their numbers, stay the same whatever is mounted meanwhile. Each descriptor below the bound
 * is marked: 0 for other files, 1 for the table not yet read, 2 for the table read. */
enum { marked_descriptors = 1024 };
static unsigned char mount_table_reads[marked_descriptors];

static void mark_opened(const char* path, int fd) {
  if (fd >= 0 && fd < marked_descriptors) {
    mount_table_reads[fd] = path != NULL && strcmp(path, "/proc/self/mountinfo") == 0;
  }
}

/* Whether this read is one of the table's after its first. */
static int reads_the_mount_table_again(int fd) {
  if (fd < 0 || fd >= marked_descriptors || mount_table_reads[fd] == 0) {
    return 0;
  }
  const int again = mount_table_reads[fd] == 2;
  mount_table_reads[fd] = 2;
  return again;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (fails(open_call("open", flags)) != passes) {
    return -1;
  }
  const int fd = REAL(open, int (*)(const char*, int, ...))(path, flags, mode);
  arm_on(path, fd);
  mark_opened(path, fd);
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
  if (fails(open_call("openat", flags)) != passes) {
    return -1;
  }
  const int fd = REAL(openat, int (*)(int, const char*, int, ...))(directory, path, flags, mode);
  arm_on(path, fd);
  mark_opened(path, fd);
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

ssize_t read(int fd, void* buffer, size_t count) {
  ssize_t (*const real_read)(int, void*, size_t) = REAL(read, ssize_t(*)(int, void*, size_t));
  if (reads_the_mount_table_again(fd)) {
    return real_read(fd, buffer, count);
  }
  const int failing = fails("read");
  if (failing == fails_unmade) {
    return -1;
  }
  const ssize_t made = real_read(fd, buffer, count);
  return failing == fails_made ? reported_failed() : made;
}

int close(int fd) {
  mark_opened(NULL, fd);
  const int failing = fails("close");
  if (failing == fails_unmade) {
    return -1;
  }
  const int made = REAL(close, int (*)(int))(fd);
  return failing == fails_made ? reported_failed() : made;
}

/* Each further call: refused as a file system without it refuses it when `refused` holds,
 * else failed when its turn comes, else passed on unchanged; a failed call returns `failure`.
 * The parameters and arguments are lists in parentheses already. */
#define INTERCEPT_FAILING_AS(result, name, parameters, arguments, refused, refusal, failure) \
  result name parameters {                                                                   \
    if (refused) {                                                                           \
      errno = (refusal);                                                                     \
      return (failure);                                                                      \
    }                                                                                        \
    const int failing = fails(#name);                                                        \
    if (failing == fails_unmade) {                                                           \
      return (failure);                                                                      \
    }                                                                                        \
    /* NOLINTNEXTLINE(bugprone-macro-parentheses) */                                         \
    result const made = REAL(name, result(*) parameters) arguments;                          \
    return failing == fails_made ? ((void)reported_failed(), (failure)) : made;              \
  }

#define INTERCEPT_REFUSING(result, name, parameters, arguments, refused, refusal) \
  INTERCEPT_FAILING_AS(result, name, parameters, arguments, refused, refusal, (result)-1)

#define INTERCEPT(result, name, parameters, arguments) \
  INTERCEPT_REFUSING(result, name, parameters, arguments, 0, 0)

/* A call that returns a pointer, which it returns as NULL when it fails. */
#define INTERCEPT_POINTER(result, name, parameters, arguments) \
  INTERCEPT_FAILING_AS(result, name, parameters, arguments, 0, 0, NULL)

INTERCEPT(ssize_t, pwrite, (int fd, const void* buffer, size_t count, off_t offset),
          (fd, buffer, count, offset))
INTERCEPT(off_t, lseek, (int fd, off_t offset, int whence), (fd, offset, whence))
INTERCEPT(int, fstat, (int fd, struct stat* info), (fd, info))
INTERCEPT(int, stat, (const char* path, struct stat* info), (path, info))
INTERCEPT(int, fstatat, (int directory, const char* path, struct stat* info, int flags),
          (directory, path, info, flags))
INTERCEPT(int, fsync, (int fd), (fd))
INTERCEPT(int, fdatasync, (int fd), (fd))
INTERCEPT(int, syncfs, (int fd), (fd))
INTERCEPT(int, futimens, (int fd, const struct timespec times[2]), (fd, times))
INTERCEPT(int, ftruncate, (int fd, off_t length), (fd, length))
INTERCEPT(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))
INTERCEPT(int, fchmod, (int fd, mode_t mode), (fd, mode))
INTERCEPT(ssize_t, flistxattr, (int fd, char* list, size_t size), (fd, list, size))
INTERCEPT(ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size),
          (fd, name, value, size))
INTERCEPT(int, fsetxattr, (int fd, const char* name, const void* value, size_t size, int flags),
          (fd, name, value, size, flags))
INTERCEPT_REFUSING(int, linkat,
                   (int from_directory, const char* from, int to_directory, const char* to,
                    int flags),
                   (from_directory, from, to_directory, to, flags),
                   getenv("SCRAMBLE_NO_LINKS") != NULL, EPERM)
INTERCEPT_REFUSING(int, renameat2,
                   (int from_directory, const char* from, int to_directory, const char* to,
                    unsigned int flags),
                   (from_directory, from, to_directory, to, flags),
                   (flags & RENAME_NOREPLACE) != 0 && (getenv("SCRAMBLE_NO_LINKS") != NULL ||
                                                       getenv("SCRAMBLE_NO_NOREPLACE") != NULL),
                   EINVAL)
INTERCEPT(int, renameat, (int from_directory, const char* from, int to_directory, const char* to),
          (from_directory, from, to_directory, to))
INTERCEPT(ssize_t, pread, (int fd, void* buffer, size_t count, off_t offset),
          (fd, buffer, count, offset))
INTERCEPT(int, fremovexattr, (int fd, const char* name), (fd, name))
INTERCEPT(int, statx,
          (int directory, const char* path, int flags, unsigned int mask, struct statx* info),
          (directory, path, flags, mask, info))
INTERCEPT(int, unlinkat, (int directory, const char* path, int flags), (directory, path, flags))
INTERCEPT(int, dup, (int fd), (fd))
INTERCEPT(int, access, (const char* path, int mode), (path, mode))
INTERCEPT(int, fstatfs, (int fd, struct statfs* info), (fd, info))
INTERCEPT(ssize_t, readlinkat, (int directory, const char* path, char* buffer, size_t size),
          (directory, path, buffer, size))
INTERCEPT(int, getrlimit, (__rlimit_resource_t resource, struct rlimit* limit), (resource, limit))
INTERCEPT(int, fallocate, (int fd, int mode, off_t offset, off_t length),
          (fd, mode, offset, length))
INTERCEPT(int, pipe2, (int ends[2], int flags), (ends, flags))
INTERCEPT_POINTER(DIR*, fdopendir, (int fd), (fd))
INTERCEPT_POINTER(struct dirent*, readdir, (DIR * entries), (entries))
INTERCEPT(int, closedir, (DIR * entries), (entries))
INTERCEPT_POINTER(FILE*, fopen, (const char* path, const char* mode), (path, mode))
INTERCEPT(int, fclose, (FILE * stream), (stream))

/* The C library's name for fscanf in programs built for C99 and later, which is reserved to it:
 * so the program imports it. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
int __isoc99_fscanf(FILE* stream, const char* format, ...) {
  if (fails("fscanf") != passes) {
    return EOF; /* a failure made or not is the same to a read of a table */
  }
  va_list arguments;
  va_start(arguments, format);
  const int result = ((int (*)(FILE*, const char*, va_list))dlsym(RTLD_NEXT, "__isoc99_vfscanf"))(
      stream, format, arguments);
  va_end(arguments);
  return result;
}

/* listmount and statmount, which no C library wraps yet, are made through syscall(); every
 * processor built here numbers them alike. With SCRAMBLE_NO_MOUNT_CALLS they fail with ENOSYS,
 * uncounted, as on a kernel before Linux 6.8. */
enum { statmount_number = 457, listmount_number = 458 };

static int is_missing_mount_call(long number) {
  return (number == statmount_number || number == listmount_number) &&
         getenv("SCRAMBLE_NO_MOUNT_CALLS") != NULL;
}

/* Whether this is a listmount or statmount after the first of its kind, which the number of
 * mounts decides: such calls are not counted, as for the mount table's reads above. */
static int asks_of_the_mount_table_again(long number) {
  static int listed;
  static int stated;
  int* const seen = number == listmount_number   ? &listed
                    : number == statmount_number ? &stated
                                                 : NULL;
  if (seen == NULL) {
    return 0;
  }
  const int again = *seen;
  *seen = 1;
  return again;
}

/* The calls that the C library has no function for, such as capget; up to six arguments, each
 * passed on as the word it was passed in. */
long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long words[6];
  for (size_t word = 0; word < sizeof words / sizeof words[0]; ++word) {
    words[word] = va_arg(arguments, long);
  }
  va_end(arguments);
  if (is_missing_mount_call(number)) {
    errno = ENOSYS;
    return -1;
  }
  long (*const real_syscall)(long, ...) = REAL(syscall, long (*)(long, ...));
  if (armed && asks_of_the_mount_table_again(number)) {
    return real_syscall(number, words[0], words[1], words[2], words[3], words[4], words[5]);
  }
  const int failing = fails("syscall");
  if (failing == fails_unmade) {
    return -1;
  }
  const long made =
      real_syscall(number, words[0], words[1], words[2], words[3], words[4], words[5]);
  return failing == fails_made ? reported_failed() : made;
}

/* The argument, where there is one, is an int or a pointer; either is passed on as the word it
 * was passed in. */
int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  const int failing = fails("fcntl");
  if (failing == fails_unmade) {
    return -1;
  }
  const int made = REAL(fcntl, int (*)(int, int, ...))(fd, command, argument);
  return failing == fails_made ? reported_failed() : made;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  const int failing = fails("ioctl");
  if (failing == fails_unmade) {
    return -1;
  }
  const int made = REAL(ioctl, int (*)(int, unsigned long, ...))(fd, request, argument);
  return failing == fails_made ? reported_failed() : made;
}
