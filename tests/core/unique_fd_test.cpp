#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bw {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
  const int a = open_null();
  const int b = open_null();
  {
    UniqueFd owner(a);
    EXPECT_TRUE(owner);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), a);

    UniqueFd other(b);
    other = std::move(moved);  // drops b, takes a
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(other.get(), a);
  }
  EXPECT_FALSE(is_open(a));

  const int c = open_null();
  UniqueFd keeper(c);
  keeper.reset(c);  // taking the same descriptor again must not close it
  EXPECT_TRUE(is_open(c));
  const int released = keeper.release();
  EXPECT_EQ(released, c);
  EXPECT_FALSE(keeper);
  keeper.reset();
  EXPECT_TRUE(is_open(c));  // released, so not the owner's to close
  ::close(c);
}

TEST(UniqueFd, CloseReportsFailureAndGivesUp) {
  UniqueFd empty;
  EXPECT_TRUE(empty.close().ok());

  UniqueFd good(open_null());
  EXPECT_TRUE(good.close().ok());
  EXPECT_FALSE(good.valid());

  // A number that is no open descriptor: close fails with EBADF.
  UniqueFd bad(1'000'000);
  const Status closed = bad.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(bad.valid());
}

}  // namespace
}  // namespace bw
