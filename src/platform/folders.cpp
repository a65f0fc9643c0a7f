/*
 * Chooses and prepares the folders the program keeps data in. app_data_dir only computes the XDG
 * or HOME based path. temp_data_dir finds or makes a private per-user folder under the temporary
 * folder. ensure_private_dir creates a folder and its parents and narrows the folder's mode.
 * Environment values are used only when they are absolute paths, and folders are created with mode
 * 0700.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/app_info.h"
#include "core/os_error.h"

namespace bw {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values are all ignored, so a relative XDG_DATA_HOME falls through to
  // HOME.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// A folder only we can reach: a real folder (not a link), owned by us, no rights for others.
bool is_trusted_private_dir(const std::filesystem::path& dir) {
  struct stat info {};
  // lstat, not stat, so a symlink placed at the name is seen as a link and rejected by S_ISDIR.
  if (::lstat(dir.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // Group or other rights on our own folder are removed, not refused; the folder is rejected only
  // when that chmod fails.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / kIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kIdentifier;
  return std::nullopt;
}

Result<std::filesystem::path> temp_data_dir() {
  const std::filesystem::path base = absolute_env("TMPDIR").value_or("/tmp");
  const std::filesystem::path dir =
      base / ("brindlewick-" + std::to_string(static_cast<unsigned long>(::geteuid())));
  // EEXIST means something already has the name. It is reused only when the type, owner and mode
  // checks pass.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    if (is_trusted_private_dir(dir)) return dir;
  }
  // mkdtemp makes a new mode-0700 folder with a random suffix, so it never reuses an existing
  // entry. The name is not stored, so each call that falls back here makes another folder.
  std::string pattern = (base / "brindlewick-XXXXXX").string();
  // mkdtemp writes into its argument, so it needs a mutable NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return fail(os_error_text(errno));
  return std::filesystem::path(buffer.data());
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  struct stat info {};
  // stat here follows links, unlike the lstat in is_trusted_private_dir.
  if (::stat(dir.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  // The mode is tightened only on a folder owned by the effective user, and a failing chmod is not
  // reported. A folder owned by another user is accepted as it is.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return Status::success();
}

}  // namespace bw
