/* Test observation: each time the process it is loaded into sends data that holds the text
   in SEND_STATE_TEXT over a socket, appends one line to the file SEND_STATE_FILE saying
   whether the process may dump core and be traced by its user, and its core size limits:
   "dumpable=<0|1> core=<soft>/<hard>" (a limit without end as "unlimited"). Loaded with
   LD_PRELOAD; never part of the product. The variables are taken out of the environment at
   load, so commands the process runs are not observed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static char* text = NULL; /* what a send must hold to be recorded */
static char* file = NULL; /* where the lines go */

__attribute__((constructor)) static void load(void) {
  const char* t = getenv("SEND_STATE_TEXT");
  const char* f = getenv("SEND_STATE_FILE");
  if (t != NULL && *t != '\0' && f != NULL && *f != '\0') {
    text = strdup(t);
    file = strdup(f);
  }
  unsetenv("SEND_STATE_TEXT");
  unsetenv("SEND_STATE_FILE");
  unsetenv("LD_PRELOAD");
}

static void limitText(rlim_t limit, char* out, size_t size) {
  if (limit == RLIM_INFINITY)
    snprintf(out, size, "unlimited");
  else
    snprintf(out, size, "%llu", (unsigned long long)limit);
}

static void record(const void* data, size_t size) {
  if (text == NULL || memmem(data, size, text, strlen(text)) == NULL) return;
  struct rlimit core;
  char soft[32] = "?";
  char hard[32] = "?";
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    limitText(core.rlim_cur, soft, sizeof soft);
    limitText(core.rlim_max, hard, sizeof hard);
  }
  char line[128];
  const int length =
      snprintf(line, sizeof line, "dumpable=%d core=%s/%s\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), soft, hard);
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (length > 0 && write(fd, line, (size_t)length) < 0) {
    /* Nothing recorded: the test finds the line missing. */
  }
  close(fd);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int) = NULL;
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "send");
  record(data, size);
  return real(fd, data, size, flags);
}
