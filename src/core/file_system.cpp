/*
 * Implements FileSystem over POSIX calls, returning 0 when a call succeeds and the errno it left
 * when it fails; os_file_system makes a new shared instance on each call.
 */
#include "core/file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fd_io.h"

namespace bw {
namespace {

int error_of(bool ok) {
  // Must run straight after the call it judges, before anything else can change errno.
  return ok ? 0 : errno;
}

class OsFileSystem final : public FileSystem {
 public:
  int create_temporary(std::string& path, int& fd) override {
    // mkostemp fills in the pattern's six letters in place, so the caller learns the file's name
    // from path.
    fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
    return error_of(fd >= 0);
  }
  int write(int fd, std::string_view bytes) override { return error_of(write_all(fd, bytes)); }
  int sync(int fd) override { return error_of(::fsync(fd) == 0); }
  int close(int fd) override { return error_of(::close(fd) == 0); }
  int rename(const std::string& from, const std::string& to) override {
    return error_of(std::rename(from.c_str(), to.c_str()) == 0);
  }
  int remove(const std::string& path) override { return error_of(::unlink(path.c_str()) == 0); }
};

}  // namespace

std::shared_ptr<FileSystem> os_file_system() {
  return std::make_shared<OsFileSystem>();
}

}  // namespace bw
