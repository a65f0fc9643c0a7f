/*
 * Appends time-stamped diagnostic lines to one file per UTC day in a private "logs" folder, once
 * init_diag_log has published that folder through the atomic LOG_DIR pointer. init_diag_log
 * creates the folders and prunes week-old entries, then publishes the folder with a
 * compare-exchange, so racing first calls settle on one folder and one banner. diag_log_write
 * loads the pointer and, when it is set, formats the line and appends it under LOG_LOCK through a
 * descriptor opened for that line alone. Until then, or with no data folder, every write returns
 * false and touches nothing.
 */
#include "core/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/app_info.h"
#include "core/clock.h"
#include "core/fd_io.h"
#include "core/text.h"

namespace bw {

std::atomic<std::uint64_t> LAST_BEAT_MS{0};
std::mutex LOG_LOCK;
// Set at most once, by init_diag_log; never freed, since any thread may write at any time.
std::atomic<const std::filesystem::path*> LOG_DIR{nullptr};

namespace {

// clean_log_text applies this after carriage returns are dropped and the text is made valid UTF-8,
// but before each line feed becomes " | ", so a cleaned line can be longer than this.
constexpr std::size_t kMaxLogChars = 2000;
// Seven days: 7 × 86400 seconds.
constexpr std::int64_t kLogKeepSeconds = 604800;

struct UtcParts {
  int year;
  unsigned month, day, hour, minute, second, millis;
};

// Splits milliseconds since 1970 into UTC fields; for example, 86400123 gives 1970-01-02
// 00:00:00.123, because one day is 86400000 ms.
UtcParts utc_parts(std::uint64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(static_cast<std::int64_t>(unix_ms))};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  return {int(date.year()),
          unsigned(date.month()),
          unsigned(date.day()),
          static_cast<unsigned>(time.hours().count()),
          static_cast<unsigned>(time.minutes().count()),
          static_cast<unsigned>(time.seconds().count()),
          static_cast<unsigned>(time.subseconds().count())};
}

// Creates the folder (and its missing parents); the last level is private to the user.
void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  // Errors are ignored here; if the folder still does not exist, each later open of a log file
  // fails and the write returns false. mkdir on an existing folder fails and leaves that folder's
  // mode unchanged.
  std::filesystem::create_directories(dir.parent_path(), ignored);
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::string log_file_name(std::uint64_t unix_ms) {
  const UtcParts p = utc_parts(unix_ms);
  char name[32];
  // For 86400123 this gives "log-1970-01-02.txt", with the day taken in UTC.
  std::snprintf(name, sizeof name, "log-%04d-%02u-%02u.txt", p.year, p.month, p.day);
  return name;
}

std::string clean_log_text(std::string_view text) {
  std::string without_cr;
  without_cr.reserve(text.size());
  for (char c : text) {
    if (c != '\r') without_cr += c;
  }
  // The file stays UTF-8 whatever arrives.
  const std::string valid = lossy_utf8(without_cr);
  std::string out;
  for (char c : first_chars(valid, kMaxLogChars)) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_log_line(std::uint64_t unix_ms, std::string_view text) {
  const UtcParts p = utc_parts(unix_ms);
  char stamp[24];
  // Thirteen characters, e.g. "00:00:00.123 ", ahead of the text.
  std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u ", p.hour, p.minute, p.second, p.millis);
  std::string line = stamp;
  line += clean_log_text(text);
  line += '\n';
  return line;
}

void prune_old_logs(const std::filesystem::path& logs, std::int64_t now_unix_seconds) {
  const std::int64_t cutoff = now_unix_seconds - kLogKeepSeconds;
  std::error_code ec;
  std::filesystem::directory_iterator it(logs, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& entry = it->path();
    struct stat info {};
    // lstat judges a link by its own time rather than its target's. An entry that cannot be
    // examined is kept.
    if (::lstat(entry.c_str(), &info) != 0) continue;
    // Any old entry goes, whatever its name; unlink leaves sub-folders alone.
    if (info.st_mtim.tv_sec < cutoff) ::unlink(entry.c_str());
  }
}

bool append_log_line(const std::filesystem::path& dir, std::uint64_t unix_ms,
                     std::string_view text) {
  const std::filesystem::path path = dir / log_file_name(unix_ms);
  const std::string line = format_log_line(unix_ms, text);
  std::lock_guard<std::mutex> hold(LOG_LOCK);
  // The file is opened for each line, so the file name follows the UTC day of that line and
  // midnight starts a new file without extra state.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write_all(fd, line);
  ::close(fd);
  return written;
}

void init_diag_log(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return;
  if (LOG_DIR.load(std::memory_order_acquire) != nullptr) return;  // set once per run
  const std::filesystem::path logs = *app_data_dir / "logs";
  make_private_dir(*app_data_dir);
  make_private_dir(logs);
  prune_old_logs(logs, unix_seconds(std::chrono::system_clock::now()));
  auto* dir = new std::filesystem::path(logs);
  const std::filesystem::path* expected = nullptr;
  // Two callers can both pass the check above. Only the first exchange publishes its folder; the
  // other frees its copy and writes no second banner.
  if (!LOG_DIR.compare_exchange_strong(expected, dir, std::memory_order_acq_rel)) {
    delete dir;
    return;
  }
  diag_log_write(std::string("=== ") + kProgramName + " " + kVersion + " started");
}

std::optional<std::filesystem::path> log_dir() {
  const std::filesystem::path* dir = LOG_DIR.load(std::memory_order_acquire);
  if (dir == nullptr) return std::nullopt;
  return *dir;
}

bool diag_log_write(std::string_view text) {
  const std::filesystem::path* dir = LOG_DIR.load(std::memory_order_acquire);
  if (dir == nullptr) return false;
  try {
    return append_log_line(*dir, now_ms(), text);
  } catch (...) {
    // A diagnostic line is never worth failing the caller.
    return false;
  }
}

void diag_log_thread(std::string text) {
  diag_log_write(text);
}

}  // namespace bw
