/*
 * Reads, writes and copies files by descriptor for the document writer. write_all_at and
 * copy_range loop until every byte is done, restart on EINTR, and turn errno into text. copy_range
 * copies in the kernel with copy_file_range. When the kernel refuses, it falls back to
 * copy_with_buffer, a pread and write_all_at loop. Every offset is passed explicitly, so no call
 * moves a descriptor's file position.
 */
#include "document/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace bw {

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  // Opening a folder read-only succeeds, so a folder is rejected here with EISDIR's text.
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  return fd;
}

Status write_all_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A write of zero bytes would otherwise loop forever, so it is reported as an I/O error.
    if (n == 0) return fail(os_error_text(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return Status::success();
}

namespace {

Status copy_with_buffer(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset,
                        std::uint64_t length) {
  // The buffer holds at most 1 MiB, and less for short copies; a 4096-byte copy gets 4096 bytes. A
  // length of 0 gets an empty buffer, and the loop never runs.
  std::vector<char> buffer(std::min<std::uint64_t>(length, 1 << 20));
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(in_offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A source shorter than the requested length fails, rather than reporting a short copy as
    // done.
    if (n == 0) return fail("unexpected end of file");
    Status written =
        write_all_at(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), out_offset);
    if (!written) return written;
    in_offset += static_cast<std::uint64_t>(n);
    out_offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return Status::success();
}

}  // namespace

Status copy_range(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset,
                  std::uint64_t length) {
  while (length > 0) {
    loff_t from = static_cast<loff_t>(in_offset);
    loff_t to = static_cast<loff_t>(out_offset);
    // Each call asks for at most 1 GiB, so the count fits ssize_t even where it is 32 bits.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1ull << 30));
    ssize_t n = ::copy_file_range(in, &from, out, &to, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not possible between these files (other file systems, old kernels): copy by hand.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM || errno == ETXTBSY) {
        // The fallback resumes from the current offsets with the remaining length, so bytes the
        // kernel already copied are not copied again.
        return copy_with_buffer(in, in_offset, out, out_offset, length);
      }
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("unexpected end of file");
    in_offset += static_cast<std::uint64_t>(n);
    out_offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return Status::success();
}

}  // namespace bw
