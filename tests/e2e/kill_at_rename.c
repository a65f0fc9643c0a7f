/* Preloaded into the program by the crash tests: kills it (SIGKILL) just before the rename that
 * would put a file in place under the name BW_KILL_AT_RENAME (a file name, e.g. inbox.json), at
 * the BW_KILL_AT_RENAME_NTH-th such rename (1 when unset). With BW_KILL_ARM set, only renames made
 * while the file it names exists count, so a test can aim at the renames of one request.
 * BW_RENAME_LOG names a file that gets one line per rename: the wall-clock time in seconds and
 * the target's file name. Every other rename goes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_int counted;

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void log_rename(const char* name) {
  const char* log = getenv("BW_RENAME_LOG");
  if (!log || !*log) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char line[512];
  int n = snprintf(line, sizeof line, "%lld.%06ld %s\n", (long long)now.tv_sec, now.tv_nsec / 1000,
                   name);
  if (n <= 0 || n >= (int)sizeof line) return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, (size_t)n);
  (void)ignored;
  close(fd);
}

static int armed(void) {
  const char* arm = getenv("BW_KILL_ARM");
  struct stat info;
  return !arm || !*arm || stat(arm, &info) == 0;
}

int rename(const char* from, const char* to) {
  static int (*real_rename)(const char*, const char*);
  if (!real_rename) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const char* name = base_name(to);
  const char* target = getenv("BW_KILL_AT_RENAME");
  if (target && *target && strcmp(name, target) == 0 && armed()) {
    const char* nth = getenv("BW_KILL_AT_RENAME_NTH");
    const int wanted = nth && *nth ? atoi(nth) : 1;
    if (atomic_fetch_add(&counted, 1) + 1 == wanted) kill(getpid(), SIGKILL);
  }
  const int result = real_rename(from, to);
  if (result == 0) log_rename(name);
  return result;
}
