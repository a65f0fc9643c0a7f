/*
 * Finds the running program's file through /proc/self/exe and replaces it in one rename. The new
 * bytes go to a hidden temporary file in the same folder, which gets the old file's mode bits and
 * is flushed and closed before it is renamed over the target. The temporary name is
 * temporary_prefix plus a mkstemp suffix. remove_install_leftovers matches that same shape to
 * delete files left by killed installs, so both must keep using the one prefix function.
 */
#include "platform/exe_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

namespace bw {
namespace {

// readlink on /proc/self/exe ends the path with this marker when the running file was unlinked or
// renamed over, so such a path names no file that can be replaced.
constexpr std::string_view kDeleted = " (deleted)";

// What the temporary file's name starts with; mkstemp's suffix follows.
std::string temporary_prefix(const std::filesystem::path& target) {
  // For target /opt/app/prog this gives ".prog.update-", a hidden name in the target's own folder.
  return "." + target.filename().string() + ".update-";
}

Failure os_failure(const std::string& what, int error_number) {
  return fail(what + ": " + os_error_text(error_number));
}

}  // namespace

Result<std::filesystem::path> installed_executable() {
  std::string buffer(4096, '\0');
  // readlink adds no terminating NUL and returns the byte count. A result that fills the whole
  // buffer may have been cut short, hence the check below.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return os_failure("can't find the program file", errno);
  if (static_cast<std::size_t>(n) == buffer.size())
    return fail("the program file's path is too long");
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.ends_with(kDeleted)) return fail("the program file has been removed or replaced");
  return std::filesystem::path(buffer);
}

Status replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return os_failure("can't read the program file", errno);
  if (!S_ISREG(old.st_mode)) return fail("the program file is not a regular file");

  const std::filesystem::path folder = target.parent_path();
  std::string temporary =
      (folder / (temporary_prefix(target) + std::string(kMkstempSuffixSize, 'X'))).string();
  // mkostemp rewrites the trailing X's in place, so temporary holds the real name afterwards.
  // O_CLOEXEC keeps the descriptor out of any program started while the file is open.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return os_failure("can't write next to the program file", errno);
  // Every failure after the file exists goes through here: the descriptor is closed first, then
  // the name is unlinked, so no half-written file stays next to the target.
  auto discard = [&](Failure failure) -> Status {
    fd.reset();
    ::unlink(temporary.c_str());
    return failure;
  };
  if (!write_all(fd.get(), bytes))
    return discard(os_failure("can't write the new program file", errno));
  // The permission bits of the old file, without set-id bits, which a download must never get.
  if (::fchmod(fd.get(), old.st_mode & 0777) != 0) {
    return discard(os_failure("can't set the new program file's permissions", errno));
  }
  // Flushing before the rename means that after a crash the target name never points at a file
  // whose data did not reach the disk.
  if (::fsync(fd.get()) != 0) return discard(os_failure("can't flush the new program file", errno));
  // close can report a delayed write error, so its result is checked here instead of being left to
  // the destructor.
  if (Status closed = fd.close(); !closed) {
    return discard(fail("can't write the new program file: " + closed.error()));
  }
  // Both names are in one folder, so the rename swaps the entry in a single step. Processes
  // already running the old file keep using its inode.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return discard(os_failure("can't put the new program file in place", errno));
  }
  sync_folder(folder);
  return Status::success();
}

void remove_install_leftovers(const std::filesystem::path& target) {
  const std::string prefix = temporary_prefix(target);
  remove_leftover_files(target.parent_path(), [&prefix](std::string_view name) {
    // The rest of the name after the prefix must be a mkstemp-style suffix, so other files that
    // merely share the prefix are kept.
    return name.starts_with(prefix) && is_mkstemp_suffix(name.substr(prefix.size()));
  });
}

}  // namespace bw
