// Sole ownership of one file descriptor: closed when the owner goes, or checked by close().
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/os_error.h"
#include "core/result.h"

namespace bw {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the one held (ignoring errors) and takes `fd`.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

  // Closes now and reports a failed close (a late write error) as "{message} (os error {n})".
  // The descriptor is gone either way: on Linux a close is never retried.
  Status close() {
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return Status::success();
    const int error_number = errno;
    return fail(os_error_text(error_number));
  }

 private:
  int fd_ = -1;
};

}  // namespace bw
