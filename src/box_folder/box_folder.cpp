#include "box_folder/box_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/time_text.h"

namespace bw {
namespace fs = std::filesystem;

namespace {

// Whether `dir` is a real folder (not a link) that only this user can enter.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The temporary folder for this user alone. A shared /tmp must not hold the box: another user
// could make the folders first and read the messages. A name that someone else holds is passed
// over for the next one; the names are fixed so every call finds the same folder.
fs::path private_temp_base() {
  fs::path root = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') root = tmp;
  const std::string stem = "brindlewick-" + std::to_string(::getuid());
  for (int attempt = 0; attempt < 10; ++attempt) {
    fs::path dir = root / (attempt == 0 ? stem : stem + "-" + std::to_string(attempt));
    ::mkdir(dir.c_str(), 0700);
    if (is_private_dir(dir)) return dir;
  }
  // Nothing private could be had: the relative path keeps the box out of the shared folder.
  return fs::path();
}

// Anything at `path`, a dangling link included (the no-replace rename refuses those as well).
bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

enum class Outcome { moved, name_taken, failed };

// Copies the file's bytes to a new file at `to` and removes `from`; on any failure the copy is
// removed again so the file is in exactly one place.
Outcome copy_then_delete(const fs::path& from, const fs::path& to, int& err) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    err = errno;
    return Outcome::failed;
  }
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (st.st_mode & 0777) | 0600);
  if (out < 0) {
    err = errno;
    ::close(in);
    return err == EEXIST ? Outcome::name_taken : Outcome::failed;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buffer, static_cast<size_t>(n)))) {
      err = errno;
      ok = false;
      break;
    }
  }
  if (ok && ::fsync(out) != 0) {
    err = errno;
    ok = false;
  }
  if (::close(out) != 0 && ok) {
    err = errno;
    ok = false;
  }
  ::close(in);
  if (ok && ::unlink(from.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(to.c_str());
    return Outcome::failed;
  }
  return Outcome::moved;
}

// One attempt to move `from` to the free name `to`, never replacing what is there.
Outcome move_no_replace(const fs::path& from, const fs::path& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Outcome::moved;
  }
  err = errno;
  if (err == EEXIST) return Outcome::name_taken;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // The file system cannot rename without replacing: a second name, then drop the first.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return Outcome::moved;
      err = errno;
      ::unlink(to.c_str());
      return Outcome::failed;
    }
    err = errno;
    if (err == EEXIST) return Outcome::name_taken;
  }
  return copy_then_delete(from, to, err);
}

// The longest file name the folder takes, in bytes.
std::size_t longest_name(const fs::path& folder) {
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// `prefix` + `name`, the name shortened when both together are too long for the folder: the
// stem loses its end and the extension stays, so the file keeps its kind. The cut never splits
// a UTF-8 character. An extension that leaves no room for the stem is cut like the rest.
std::string prefixed_name(const std::string& prefix, const std::string& name, std::size_t longest) {
  if (prefix.size() + name.size() <= longest) return prefix + name;
  const std::size_t room = longest > prefix.size() ? longest - prefix.size() : 0;
  std::string stem = name;
  std::string extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot < room) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::size_t cut = std::min(stem.size(), room - extension.size());
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return prefix + stem.substr(0, cut) + extension;
}

}  // namespace

fs::path box_dir_path() {
  fs::path base;
  if (const char* profile = std::getenv("USERPROFILE")) {
    base = profile;
  } else if (const char* home = std::getenv("HOME")) {
    base = home;
  } else {
    base = private_temp_base();
  }
  return base / "Documents" / "Brindlewick Box";
}

fs::path box_subfolder(std::string_view name) {
  fs::path path = box_dir_path() / fs::path(name);
  std::error_code ignored;
  fs::create_directories(path, ignored);
  return path;
}

bool claude_chat_on() {
  std::error_code ec;
  return fs::is_regular_file(box_dir_path() / "claude-chat.on", ec);
}

Status move_into_folder(const fs::path& file, const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);

  const fs::path name = file.filename();
  const std::string what = "Couldn't move " + file.string() + " into " + folder.string() + ": ";
  if (name.empty()) return fail(what + "no file name");

  fs::path target = folder / name;
  int err = 0;
  if (!name_taken(target)) {
    Outcome outcome = move_no_replace(file, target, err);
    if (outcome == Outcome::moved) return Status::success();
    if (outcome == Outcome::failed) return fail(what + os_error_text(err));
  }
  // Taken: the local time in front, then a counter while that is taken too (a clock set back, a
  // file the user put there, or a burst of files of one name within a second). A name already
  // near the length limit is shortened to make room.
  const std::string stamp = file_time_text(std::chrono::system_clock::now());
  const std::size_t longest = longest_name(folder);
  for (int counter = 1; counter <= 1000; ++counter) {
    std::string prefix = stamp + " ";
    if (counter > 1) prefix += "(" + std::to_string(counter) + ") ";
    target = folder / prefixed_name(prefix, name.string(), longest);
    if (name_taken(target)) continue;
    Outcome outcome = move_no_replace(file, target, err);
    if (outcome == Outcome::moved) return Status::success();
    if (outcome == Outcome::failed) return fail(what + os_error_text(err));
  }
  return fail(what + "every free name is taken");
}

}  // namespace bw
