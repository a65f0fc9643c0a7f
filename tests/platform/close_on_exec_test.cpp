/*
 * Checks close_on_exec_above_stdio: a descriptor opened without the close-on-exec flag and both
 * ends of a fresh pipe must come out flagged, while descriptor 0 keeps its flags unchanged.
 */
#include "platform/close_on_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace bw {
namespace {

TEST(CloseOnExec, MarksEveryDescriptorButTheStandardThree) {
  int plain = ::open("/dev/null", O_RDONLY);  // as a library might open it
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(plain, 3);
  ASSERT_EQ(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  const int stdin_flags = ::fcntl(0, F_GETFD);

  close_on_exec_above_stdio();

  for (int fd : {plain, pipe_fds[0], pipe_fds[1]}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    ::close(fd);
  }
  EXPECT_EQ(::fcntl(0, F_GETFD), stdin_flags);
}

}  // namespace
}  // namespace bw
