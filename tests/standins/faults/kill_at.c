/* Test fault injection: counts the calls that change files in the process it is loaded into
   (opens for writing, writes and truncations of regular files, fsync, rename, unlink, link,
   symlink, mkdir, mode and owner changes, temporary files) and ends that process with SIGKILL
   right after the call numbered KILL_AT. With KILL_TRACE set, every counted call is appended
   to that file as "<number> <call> <path>", so a test can count the calls of a whole run and
   name the call a kill followed. With KILL_SIGNAL set, that signal is sent instead of SIGKILL.
   Loaded with LD_PRELOAD; never part of the product.

   Only the process that loaded it counts: the variables are taken out of the environment at
   load, so the commands it runs neither count nor die. */
#define _GNU_SOURCE
/* Both the plain and the 64-bit names are defined here, so neither may be redirected. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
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

typedef ssize_t (*write_fn)(int, const void*, size_t);
static write_fn realWrite = NULL;

/* The real function of this name, as the next library provides it. */
static void* next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL) abort();
  return found;
}

__attribute__((constructor)) static void load(void) {
  const char* at = getenv("KILL_AT");
  const char* trace = getenv("KILL_TRACE");
  *(void**)(&realWrite) = next("write");
  if (at != NULL && *at != '\0') killAt = strtol(at, NULL, 10);
  const char* signalNumber = getenv("KILL_SIGNAL");
  if (signalNumber != NULL && *signalNumber != '\0') killSignal = (int)strtol(signalNumber, NULL, 10);
  if (trace != NULL && *trace != '\0') {
    int (*realOpen)(const char*, int, ...);
    *(void**)(&realOpen) = next("open");
    traceFd = realOpen(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  unsetenv("KILL_AT");
  unsetenv("KILL_TRACE");
  unsetenv("KILL_SIGNAL");
  unsetenv("LD_PRELOAD");
  owner = getpid();
}

/* Records one call that changed (or tried to change) a file, and dies when its number comes. */
static void count(const char* call, const char* path) {
  if (owner <= 0 || getpid() != owner) return;
  const long number = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  if (traceFd >= 0) {
    char line[1200];
    const int length = snprintf(line, sizeof line, "%ld %s %s\n", number, call, path != NULL ? path : "");
    if (length > 0) realWrite(traceFd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
  }
  if (number == killAt) kill(getpid(), killSignal);
}

static int isRegular(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static int writesFile(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

/* An open that may change a file counts when it fails or when it opened a regular file. */
static int countOpen(const char* call, const char* path, int flags, int fd) {
  if (writesFile(flags) && (fd < 0 || isRegular(fd))) count(call, path);
  return fd;
}

#define OPEN_WRAPPER(name)                                         \
  int name(const char* path, int flags, ...) {                     \
    static int (*real)(const char*, int, ...) = NULL;              \
    if (real == NULL) *(void**)(&real) = next(#name);              \
    mode_t mode = 0;                                               \
    if (__OPEN_NEEDS_MODE(flags)) {                                \
      va_list args;                                                \
      va_start(args, flags);                                       \
      mode = (mode_t)va_arg(args, int);                            \
      va_end(args);                                                \
    }                                                              \
    return countOpen(#name, path, flags, real(path, flags, mode)); \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                            \
  int name(int dir, const char* path, int flags, ...) {                 \
    static int (*real)(int, const char*, int, ...) = NULL;              \
    if (real == NULL) *(void**)(&real) = next(#name);                   \
    mode_t mode = 0;                                                    \
    if (__OPEN_NEEDS_MODE(flags)) {                                     \
      va_list args;                                                     \
      va_start(args, flags);                                            \
      mode = (mode_t)va_arg(args, int);                                 \
      va_end(args);                                                     \
    }                                                                   \
    return countOpen(#name, path, flags, real(dir, path, flags, mode)); \
  }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

/* The checked variants that fortified callers use for opens without a mode. */
#define OPEN2_WRAPPER(name)                                  \
  int name(const char* path, int flags) {                    \
    static int (*real)(const char*, int) = NULL;             \
    if (real == NULL) *(void**)(&real) = next(#name);        \
    return countOpen(#name, path, flags, real(path, flags)); \
  }
OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)

#define CREAT_WRAPPER(name)                           \
  int name(const char* path, mode_t mode) {           \
    static int (*real)(const char*, mode_t) = NULL;   \
    if (real == NULL) *(void**)(&real) = next(#name); \
    const int fd = real(path, mode);                  \
    count(#name, path);                               \
    return fd;                                        \
  }
CREAT_WRAPPER(creat)
CREAT_WRAPPER(creat64)

#define FOPEN_WRAPPER(name)                                \
  FILE* name(const char* path, const char* mode) {         \
    static FILE* (*real)(const char*, const char*) = NULL; \
    if (real == NULL) *(void**)(&real) = next(#name);      \
    FILE* file = real(path, mode);                         \
    if (strpbrk(mode, "wa+") != NULL) count(#name, path);  \
    return file;                                           \
  }
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

#define TEMP_WRAPPER(name, params, args)              \
  int name params {                                   \
    static int(*real) params = NULL;                  \
    if (real == NULL) *(void**)(&real) = next(#name); \
    const int fd = real args;                         \
    count(#name, templ);                              \
    return fd;                                        \
  }
TEMP_WRAPPER(mkstemp, (char* templ), (templ))
TEMP_WRAPPER(mkstemp64, (char* templ), (templ))
TEMP_WRAPPER(mkostemp, (char* templ, int flags), (templ, flags))
TEMP_WRAPPER(mkostemp64, (char* templ, int flags), (templ, flags))
TEMP_WRAPPER(mkstemps, (char* templ, int suffix), (templ, suffix))
TEMP_WRAPPER(mkostemps, (char* templ, int suffix, int flags), (templ, suffix, flags))

ssize_t write(int fd, const void* data, size_t size) {
  if (realWrite == NULL) *(void**)(&realWrite) = next("write");
  const ssize_t n = realWrite(fd, data, size);
  if (isRegular(fd)) count("write", NULL);
  return n;
}

/* The positioned writes and truncations that libtdb uses; every one counts when on a file. */
#define FD_WRAPPER(name, result, params, args)        \
  result name params {                                \
    static result(*real) params = NULL;               \
    if (real == NULL) *(void**)(&real) = next(#name); \
    const result r = real args;                       \
    if (isRegular(fd)) count(#name, NULL);            \
    return r;                                         \
  }
FD_WRAPPER(pwrite, ssize_t, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at))
FD_WRAPPER(pwrite64, ssize_t, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at))
FD_WRAPPER(ftruncate, int, (int fd, off_t size), (fd, size))
FD_WRAPPER(ftruncate64, int, (int fd, off_t size), (fd, size))
FD_WRAPPER(fchmod, int, (int fd, mode_t mode), (fd, mode))
FD_WRAPPER(fchown, int, (int fd, uid_t uid, gid_t gid), (fd, uid, gid))

/* A flush changes nothing a reader sees, but it is a point where a careful writer may die. */
#define SYNC_WRAPPER(name)                            \
  int name(int fd) {                                  \
    static int (*real)(int) = NULL;                   \
    if (real == NULL) *(void**)(&real) = next(#name); \
    const int r = real(fd);                           \
    count(#name, NULL);                               \
    return r;                                         \
  }
SYNC_WRAPPER(fsync)
SYNC_WRAPPER(fdatasync)

#define PATH_WRAPPER(name, params, args, path)        \
  int name params {                                   \
    static int(*real) params = NULL;                  \
    if (real == NULL) *(void**)(&real) = next(#name); \
    const int r = real args;                          \
    count(#name, path);                               \
    return r;                                         \
  }
PATH_WRAPPER(rename, (const char* from, const char* to), (from, to), to)
PATH_WRAPPER(renameat, (int fromDir, const char* from, int toDir, const char* to), (fromDir, from, toDir, to), to)
PATH_WRAPPER(renameat2, (int fromDir, const char* from, int toDir, const char* to, unsigned flags),
             (fromDir, from, toDir, to, flags), to)
PATH_WRAPPER(unlink, (const char* path), (path), path)
PATH_WRAPPER(unlinkat, (int dir, const char* path, int flags), (dir, path, flags), path)
PATH_WRAPPER(remove, (const char* path), (path), path)
PATH_WRAPPER(rmdir, (const char* path), (path), path)
PATH_WRAPPER(link, (const char* from, const char* to), (from, to), to)
PATH_WRAPPER(linkat, (int fromDir, const char* from, int toDir, const char* to, int flags),
             (fromDir, from, toDir, to, flags), to)
PATH_WRAPPER(symlink, (const char* target, const char* path), (target, path), path)
PATH_WRAPPER(symlinkat, (const char* target, int dir, const char* path), (target, dir, path), path)
PATH_WRAPPER(mkdir, (const char* path, mode_t mode), (path, mode), path)
PATH_WRAPPER(mkdirat, (int dir, const char* path, mode_t mode), (dir, path, mode), path)
PATH_WRAPPER(chmod, (const char* path, mode_t mode), (path, mode), path)
PATH_WRAPPER(chown, (const char* path, uid_t uid, gid_t gid), (path, uid, gid), path)
PATH_WRAPPER(lchown, (const char* path, uid_t uid, gid_t gid), (path, uid, gid), path)
PATH_WRAPPER(truncate, (const char* path, off_t size), (path, size), path)
