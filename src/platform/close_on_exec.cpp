/*
 * Marks descriptors from 3 up close-on-exec: one close_range call, or a walk of /proc/self/fd when
 * that call fails.
 */
#include "platform/close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace bw {

void close_on_exec_above_stdio() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // atoi gives 0 for "." and "..", so they are skipped with the standard streams; the
    // directory's own descriptor is skipped too.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace bw
