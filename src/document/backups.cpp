/*
 * Makes dated copies of a document and trims the folder that holds them. make_backup_copy opens
 * the source, claims an unused name with an exclusive create, copies the bytes through copy_range,
 * stamps the copy with the given time, and removes the copy on any failure. prune_backups lists
 * the folder's regular backup files, sorts them with the kept file first and the rest newest
 * first, and unlinks everything past kBackupsKept. The last-write time that make_backup_copy sets
 * is the one that prune_backups sorts by.
 */
#include "document/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "core/time_text.h"
#include "document/doc_paths.h"
#include "document/file_io.h"

namespace bw {
namespace {

// Gives up on finding a free name after this many tries in one second.
constexpr int kMaxNameTries = 1000;

// Splits a time point into whole seconds and the nanoseconds left over. Floor rather than
// truncation keeps the nanoseconds non-negative before 1970: for example, -1.5 s gives {-2,
// 500000000}.
timespec to_timespec(SystemTime t) {
  auto since = t.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

// One listed backup: its name, its last-write time, and whether it is the file the caller asked to
// keep.
struct BackupFile {
  std::string name;
  timespec written;
  bool kept;
};

// The kept file sorts before all others, then later write times come first, comparing seconds and
// then nanoseconds. Equal times compare as not less, so stable_sort leaves them in listing order.
bool newer_first(const BackupFile& a, const BackupFile& b) {
  if (a.kept != b.kept) return a.kept;
  if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec > b.written.tv_sec;
  return a.written.tv_nsec > b.written.tv_nsec;
}

}  // namespace

Result<std::filesystem::path> make_backup_copy(const std::filesystem::path& document,
                                               const std::filesystem::path& folder,
                                               std::string_view stem, std::string_view extension,
                                               SystemTime now) {
  auto source = open_for_reading(document);
  if (!source) return Failure{source.error()};
  // The size comes from the open descriptor, so the copy length is that of the file actually
  // opened.
  struct stat info;
  if (::fstat(source->get(), &info) != 0) return fail(os_error_text(errno));

  std::string base = std::string(stem) + "-" + backup_time_text(now);
  std::filesystem::path target;
  UniqueFd out;
  // Tries "stem-time.ext", then "stem-time-2.ext", and so on up to "-1000". For example, a second
  // backup of "notes" with "docx" in the same second becomes "notes-<time>-2.docx".
  for (int n = 1; n <= kMaxNameTries && !out.valid(); ++n) {
    std::string name = base;
    if (n > 1) name += "-" + std::to_string(n);
    name += ".";
    name += extension;
    target = folder / name;
    // Never replace an earlier backup: claim the name or try the next one.
    out = UniqueFd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a taken name moves on to the next try; any other error, such as a missing folder or no
    // permission, ends the search at once.
    if (!out.valid() && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (!out.valid()) return fail("no free backup name");

  Status done =
      copy_range(source->get(), 0, out.get(), 0, static_cast<std::uint64_t>(info.st_size));
  if (done) {
    // A kernel copy may keep the source's times; the copy is dated when it was made.
    timespec times[2] = {to_timespec(now), to_timespec(now)};
    if (::futimens(out.get(), times) != 0) done = fail(os_error_text(errno));
  }
  // A failed close counts as a failed copy, the same as a failed copy or time stamp.
  if (done) done = out.close();
  if (!done) {
    // The descriptor is released before the partial file is unlinked. The caller gets the first
    // error; the unlink's own result is ignored.
    out = UniqueFd();
    ::unlink(target.c_str());
    return Failure{done.error()};
  }
  return target;
}

bool is_backup_file_name(std::string_view name) {
  NameParts parts = split_file_name(name);
  return !parts.stem.empty() && parts.extension &&
         (*parts.extension == "docx" || *parts.extension == "odt");
}

void prune_backups(const std::filesystem::path& folder, const std::filesystem::path& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  // An empty keep leaves kept_name empty, and the check in the loop below then marks no file as
  // kept.
  std::string kept_name = keep.empty() ? std::string() : keep.filename().native();
  std::vector<BackupFile> files;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!is_backup_file_name(name)) continue;
    struct stat info;
    // AT_SYMLINK_NOFOLLOW makes a link look like a link, so the regular-file test skips it and its
    // target is never deleted. A name that vanished since the listing is also skipped.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    files.push_back({std::string(name), info.st_mtim, !kept_name.empty() && name == kept_name});
  }
  std::stable_sort(files.begin(), files.end(), newer_first);
  // With 12 backups and kBackupsKept at 10, the entries at indexes 10 and 11 are unlinked: the two
  // oldest that are not kept. Unlink failures are ignored.
  for (std::size_t i = kBackupsKept; i < files.size(); ++i) {
    ::unlinkat(::dirfd(dir.get()), files[i].name.c_str(), 0);
  }
}

}  // namespace bw
