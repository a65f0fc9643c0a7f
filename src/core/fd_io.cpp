/*
 * Helpers that write through file descriptors. replace_file_atomically ties them together: it
 * writes the content into a hidden mkostemp file beside the target with write_all, then syncs and
 * closes that file. It renames the file over the target and only then calls sync_folder, so the
 * rename reaches the disk as well.
 */
#include "core/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/unique_fd.h"

namespace bw {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write that makes no progress would loop forever; EIO gives the caller an errno to
      // report.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const std::filesystem::path& folder) {
  // An empty path is the parent of a bare relative file name, meaning the current folder.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

bool is_mkstemp_suffix(std::string_view text) {
  if (text.size() != kMkstempSuffixSize) return false;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

void remove_leftover_files(const std::filesystem::path& folder,
                           const std::function<bool(std::string_view name)>& is_leftover) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_leftover(it->path().filename().string())) continue;
    struct stat st {};
    // lstat keeps a link from being judged by its target, so only plain files are unlinked.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

bool replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                             mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return false;
  // A name of its own for each write: two writes at once must not rename each other's file.
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
  // close runs even when an earlier step failed, so the descriptor is not left open; an error from
  // close still fails the write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  sync_folder(target.parent_path());
  return true;
}

}  // namespace bw
