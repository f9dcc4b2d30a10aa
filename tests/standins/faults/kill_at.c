/* Test fault injection: counts the calls that change files in the process it is loaded into
   (opens for writing, writes and truncations of regular files, fsync, rename, unlink, link,
   symlink, mkdir, mode and owner changes, temporary files) and ends that process with SIGKILL
   right after the call numbered KILL_AT. With KILL_TRACE set, every counted call is appended
   to that file as "<number> <call> <path>", so a test can count the calls of a whole run and
   name the call a kill followed; a call on a descriptor shows the path the descriptor was
   opened with (empty when it was not opened through here). With KILL_SIGNAL set, that signal
   is sent instead of SIGKILL.

   It also makes chosen calls fail. FAIL_CALL names a call as the trace prints it (rename,
   unlink, open, write, fsync, ...); the plain name also stands for its variants (open for
   open64, openat, openat64, __open_2 and __open64_2; rename for renameat and renameat2;
   unlink for unlinkat; and so on). FAIL_PATH is matched exactly against the call's path
   argument as given: for rename and link either path, for a call on a descriptor the path it
   was opened with, for a temporary file the template. Either may be left out (any call, any
   path); with neither set nothing fails. Of the matching calls the first FAIL_SKIP (default
   0) go through, the next FAIL_COUNT (default: every later one) fail: such a call does
   nothing and returns -1 (NULL for fopen) with errno FAIL_ERRNO (a number, default EIO). Only
   calls that would be counted can fail, and a failed call is counted and traced as any other,
   so the numbering of KILL_AT stays that of a run without faults up to the first failure.
   Loaded with LD_PRELOAD; never part of the product.

   Only the process that loaded it counts and fails: the variables are taken out of the
   environment at load, so the commands it runs neither count, fail nor die. */
#define _GNU_SOURCE
/* Both the plain and the 64-bit names are defined here, so neither may be redirected. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static pid_t owner = -1; /* the process that counts; nothing is counted before the load */
static long killAt = -1; /* the call after which the process dies; -1: never */
static int killSignal = SIGKILL;
static long counted = 0; /* calls counted so far */
static int traceFd = -1; /* where counted calls are listed; -1: nowhere */

static char* failCall = NULL; /* the call (or family of calls) that fails; NULL: any */
static char* failPath = NULL; /* the path it must name; NULL: any */
static int failArmed = 0;     /* whether FAIL_CALL or FAIL_PATH was given */
static long failSkip = 0;     /* matching calls let through first */
static long failCount = -1;   /* matching calls failed after those; -1: all */
static int failErrno = EIO;
static long failMatched = 0; /* matching calls seen so far */

typedef ssize_t (*write_fn)(int, const void*, size_t);
static write_fn realWrite = NULL;

/* The real function of this name, as the next library provides it. */
static void* next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL) abort();
  return found;
}

/* The value of a variable, copied (unsetenv may drop the original); NULL when unset or empty. */
static char* takeVariable(const char* name) {
  const char* value = getenv(name);
  char* copy = value != NULL && *value != '\0' ? strdup(value) : NULL;
  unsetenv(name);
  return copy;
}

static long numberOr(char* text, long otherwise) {
  const long number = text != NULL ? strtol(text, NULL, 10) : otherwise;
  free(text);
  return number;
}

__attribute__((constructor)) static void load(void) {
  *(void**)(&realWrite) = next("write");
  killAt = numberOr(takeVariable("KILL_AT"), -1);
  killSignal = (int)numberOr(takeVariable("KILL_SIGNAL"), SIGKILL);
  char* trace = takeVariable("KILL_TRACE");
  if (trace != NULL) {
    int (*realOpen)(const char*, int, ...);
    *(void**)(&realOpen) = next("open");
    traceFd = realOpen(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    free(trace);
  }
  failCall = takeVariable("FAIL_CALL");
  failPath = takeVariable("FAIL_PATH");
  failArmed = failCall != NULL || failPath != NULL;
  failSkip = numberOr(takeVariable("FAIL_SKIP"), 0);
  failCount = numberOr(takeVariable("FAIL_COUNT"), -1);
  failErrno = (int)numberOr(takeVariable("FAIL_ERRNO"), EIO);
  unsetenv("LD_PRELOAD");
  owner = getpid();
}

/* The paths descriptors were opened with, for the trace and FAIL_PATH. A descriptor closed and
   opened again elsewhere (not through here) no longer names the same file: the device and inode
   noted at the open tell. */
#define NAMED_DESCRIPTORS 1024
static struct {
  char path[512];
  dev_t device;
  ino_t inode;
} opened[NAMED_DESCRIPTORS];
static char namesLocked = 0;

static void lockNames(void) {
  while (__atomic_test_and_set(&namesLocked, __ATOMIC_ACQUIRE)) {
  }
}

static void unlockNames(void) { __atomic_clear(&namesLocked, __ATOMIC_RELEASE); }

static void noteOpened(int fd, const char* path) {
  struct stat st;
  if (owner <= 0 || getpid() != owner || fd < 0 || fd >= NAMED_DESCRIPTORS || path == NULL || fstat(fd, &st) != 0)
    return;
  const int saved = errno;
  lockNames();
  snprintf(opened[fd].path, sizeof opened[fd].path, "%s", path);
  opened[fd].device = st.st_dev;
  opened[fd].inode = st.st_ino;
  unlockNames();
  errno = saved;
}

/* The path fd was opened with, copied into name ("" when not known). */
static const char* nameOf(int fd, char* name, size_t size) {
  struct stat st;
  name[0] = '\0';
  if (fd < 0 || fd >= NAMED_DESCRIPTORS || fstat(fd, &st) != 0) return name;
  lockNames();
  if (opened[fd].path[0] != '\0' && opened[fd].device == st.st_dev && opened[fd].inode == st.st_ino)
    snprintf(name, size, "%s", opened[fd].path);
  unlockNames();
  return name;
}

/* The plain name of a variant: what FAIL_CALL may give for it too. */
static const char* familyOf(const char* call) {
  static const char* const variants[][2] = {
      {"open64", "open"},         {"openat", "open"},     {"openat64", "open"},         {"__open_2", "open"},
      {"__open64_2", "open"},     {"creat64", "creat"},   {"fopen64", "fopen"},         {"mkstemp64", "mkstemp"},
      {"mkostemp64", "mkostemp"}, {"pwrite64", "pwrite"}, {"ftruncate64", "ftruncate"}, {"renameat", "rename"},
      {"renameat2", "rename"},    {"unlinkat", "unlink"}, {"linkat", "link"},           {"symlinkat", "symlink"},
      {"mkdirat", "mkdir"},
  };
  for (size_t i = 0; i < sizeof variants / sizeof variants[0]; ++i)
    if (strcmp(variants[i][0], call) == 0) return variants[i][1];
  return call;
}

/* Whether this call, which would be counted, is to fail (FAIL_*); a matching call counts
   towards FAIL_SKIP and FAIL_COUNT whether it fails or not. */
static int failing(const char* call, const char* path, const char* otherPath) {
  if (!failArmed || owner <= 0 || getpid() != owner) return 0;
  if (failCall != NULL && strcmp(failCall, call) != 0 && strcmp(failCall, familyOf(call)) != 0) return 0;
  if (failPath != NULL && (path == NULL || strcmp(failPath, path) != 0) &&
      (otherPath == NULL || strcmp(failPath, otherPath) != 0))
    return 0;
  const long number = __atomic_add_fetch(&failMatched, 1, __ATOMIC_SEQ_CST);
  return number > failSkip && (failCount < 0 || number <= failSkip + failCount);
}

/* Records one call that changed (or tried to change) a file, and dies when its number comes. */
static void count(const char* call, const char* path) {
  if (owner <= 0 || getpid() != owner) return;
  const int saved = errno;
  const long number = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  if (traceFd >= 0) {
    char line[1200];
    const int length = snprintf(line, sizeof line, "%ld %s %s\n", number, call, path != NULL ? path : "");
    if (length > 0) realWrite(traceFd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
  }
  if (number == killAt) kill(getpid(), killSignal);
  errno = saved;
}

/* A call that fails: counted, nothing done. */
static int failed(const char* call, const char* path) {
  count(call, path);
  errno = failErrno;
  return -1;
}

static int isRegular(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static int writesFile(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

/* An open that may change a file counts when it fails or when it opened a regular file. */
static int countOpen(const char* call, const char* path, int flags, int fd) {
  if (writesFile(flags) && (fd < 0 || isRegular(fd))) count(call, path);
  noteOpened(fd, path);
  return fd;
}

/* Whether an open would be counted had it been made: for writing, of no existing file but a
   regular one. */
static int mayFailOpen(const char* call, int dir, const char* path, int flags) {
  struct stat st;
  if (!failArmed || !writesFile(flags) || (fstatat(dir, path, &st, 0) == 0 && !S_ISREG(st.st_mode))) return 0;
  return failing(call, path, NULL);
}

/* The mode argument of an open, which is there only when the flags create a file. */
#define OPEN_MODE(flags, mode)        \
  mode_t mode = 0;                    \
  if (__OPEN_NEEDS_MODE(flags)) {     \
    va_list args;                     \
    va_start(args, flags);            \
    mode = (mode_t)va_arg(args, int); \
    va_end(args);                     \
  }

#define OPEN_WRAPPER(name)                                                     \
  int name(const char* path, int flags, ...) {                                 \
    static int (*real)(const char*, int, ...) = NULL;                          \
    if (real == NULL) *(void**)(&real) = next(#name);                          \
    OPEN_MODE(flags, mode);                                                    \
    if (mayFailOpen(#name, AT_FDCWD, path, flags)) return failed(#name, path); \
    return countOpen(#name, path, flags, real(path, flags, mode));             \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                              \
  int name(int dir, const char* path, int flags, ...) {                   \
    static int (*real)(int, const char*, int, ...) = NULL;                \
    if (real == NULL) *(void**)(&real) = next(#name);                     \
    OPEN_MODE(flags, mode);                                               \
    if (mayFailOpen(#name, dir, path, flags)) return failed(#name, path); \
    return countOpen(#name, path, flags, real(dir, path, flags, mode));   \
  }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

/* The checked variants that fortified callers use for opens without a mode. */
#define OPEN2_WRAPPER(name)                                                    \
  int name(const char* path, int flags) {                                      \
    static int (*real)(const char*, int) = NULL;                               \
    if (real == NULL) *(void**)(&real) = next(#name);                          \
    if (mayFailOpen(#name, AT_FDCWD, path, flags)) return failed(#name, path); \
    return countOpen(#name, path, flags, real(path, flags));                   \
  }
OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)

#define CREAT_WRAPPER(name)                                     \
  int name(const char* path, mode_t mode) {                     \
    static int (*real)(const char*, mode_t) = NULL;             \
    if (real == NULL) *(void**)(&real) = next(#name);           \
    if (failing(#name, path, NULL)) return failed(#name, path); \
    const int fd = real(path, mode);                            \
    count(#name, path);                                         \
    noteOpened(fd, path);                                       \
    return fd;                                                  \
  }
CREAT_WRAPPER(creat)
CREAT_WRAPPER(creat64)

#define FOPEN_WRAPPER(name)                                \
  FILE* name(const char* path, const char* mode) {         \
    static FILE* (*real)(const char*, const char*) = NULL; \
    if (real == NULL) *(void**)(&real) = next(#name);      \
    const int writing = strpbrk(mode, "wa+") != NULL;      \
    if (writing && failing(#name, path, NULL)) {           \
      failed(#name, path);                                 \
      return NULL;                                         \
    }                                                      \
    FILE* file = real(path, mode);                         \
    if (writing) count(#name, path);                       \
    if (file != NULL) noteOpened(fileno(file), path);      \
    return file;                                           \
  }
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

#define TEMP_WRAPPER(name, params, args)                          \
  int name params {                                               \
    static int(*real) params = NULL;                              \
    if (real == NULL) *(void**)(&real) = next(#name);             \
    if (failing(#name, templ, NULL)) return failed(#name, templ); \
    const int fd = real args;                                     \
    count(#name, templ);                                          \
    noteOpened(fd, templ);                                        \
    return fd;                                                    \
  }
TEMP_WRAPPER(mkstemp, (char* templ), (templ))
TEMP_WRAPPER(mkstemp64, (char* templ), (templ))
TEMP_WRAPPER(mkostemp, (char* templ, int flags), (templ, flags))
TEMP_WRAPPER(mkostemp64, (char* templ, int flags), (templ, flags))
TEMP_WRAPPER(mkstemps, (char* templ, int suffix), (templ, suffix))
TEMP_WRAPPER(mkostemps, (char* templ, int suffix, int flags), (templ, suffix, flags))

ssize_t write(int fd, const void* data, size_t size) {
  if (realWrite == NULL) *(void**)(&realWrite) = next("write");
  if (!isRegular(fd)) return realWrite(fd, data, size);
  char name[512];
  nameOf(fd, name, sizeof name);
  if (failing("write", name, NULL)) return failed("write", name);
  const ssize_t n = realWrite(fd, data, size);
  count("write", name);
  return n;
}

/* The positioned writes and truncations that libtdb uses; every one counts when on a file. */
#define FD_WRAPPER(name, result, params, args)                    \
  result name params {                                            \
    static result(*real) params = NULL;                           \
    if (real == NULL) *(void**)(&real) = next(#name);             \
    if (!isRegular(fd)) return real args;                         \
    char name_[512];                                              \
    nameOf(fd, name_, sizeof name_);                              \
    if (failing(#name, name_, NULL)) return failed(#name, name_); \
    const result r = real args;                                   \
    count(#name, name_);                                          \
    return r;                                                     \
  }
FD_WRAPPER(pwrite, ssize_t, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at))
FD_WRAPPER(pwrite64, ssize_t, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at))
FD_WRAPPER(ftruncate, int, (int fd, off_t size), (fd, size))
FD_WRAPPER(ftruncate64, int, (int fd, off_t size), (fd, size))
FD_WRAPPER(fchmod, int, (int fd, mode_t mode), (fd, mode))
FD_WRAPPER(fchown, int, (int fd, uid_t uid, gid_t gid), (fd, uid, gid))

/* A flush changes nothing a reader sees, but it is a point where a careful writer may die. */
#define SYNC_WRAPPER(name)                                        \
  int name(int fd) {                                              \
    static int (*real)(int) = NULL;                               \
    if (real == NULL) *(void**)(&real) = next(#name);             \
    char name_[512];                                              \
    nameOf(fd, name_, sizeof name_);                              \
    if (failing(#name, name_, NULL)) return failed(#name, name_); \
    const int r = real(fd);                                       \
    count(#name, name_);                                          \
    return r;                                                     \
  }
SYNC_WRAPPER(fsync)
SYNC_WRAPPER(fdatasync)

/* path is what the trace shows; other is the second path a fault may name (NULL: none). */
#define PATH_WRAPPER(name, params, args, path, other)            \
  int name params {                                              \
    static int(*real) params = NULL;                             \
    if (real == NULL) *(void**)(&real) = next(#name);            \
    if (failing(#name, path, other)) return failed(#name, path); \
    const int r = real args;                                     \
    count(#name, path);                                          \
    return r;                                                    \
  }
PATH_WRAPPER(rename, (const char* from, const char* to), (from, to), to, from)
PATH_WRAPPER(renameat, (int fromDir, const char* from, int toDir, const char* to), (fromDir, from, toDir, to), to, from)
PATH_WRAPPER(renameat2, (int fromDir, const char* from, int toDir, const char* to, unsigned flags),
             (fromDir, from, toDir, to, flags), to, from)
PATH_WRAPPER(unlink, (const char* path), (path), path, NULL)
PATH_WRAPPER(unlinkat, (int dir, const char* path, int flags), (dir, path, flags), path, NULL)
PATH_WRAPPER(remove, (const char* path), (path), path, NULL)
PATH_WRAPPER(rmdir, (const char* path), (path), path, NULL)
PATH_WRAPPER(link, (const char* from, const char* to), (from, to), to, from)
PATH_WRAPPER(linkat, (int fromDir, const char* from, int toDir, const char* to, int flags),
             (fromDir, from, toDir, to, flags), to, from)
PATH_WRAPPER(symlink, (const char* target, const char* path), (target, path), path, NULL)
PATH_WRAPPER(symlinkat, (const char* target, int dir, const char* path), (target, dir, path), path, NULL)
PATH_WRAPPER(mkdir, (const char* path, mode_t mode), (path, mode), path, NULL)
PATH_WRAPPER(mkdirat, (int dir, const char* path, mode_t mode), (dir, path, mode), path, NULL)
PATH_WRAPPER(chmod, (const char* path, mode_t mode), (path, mode), path, NULL)
PATH_WRAPPER(chown, (const char* path, uid_t uid, gid_t gid), (path, uid, gid), path, NULL)
PATH_WRAPPER(lchown, (const char* path, uid_t uid, gid_t gid), (path, uid, gid), path, NULL)
PATH_WRAPPER(truncate, (const char* path, off_t size), (path, size), path, NULL)
