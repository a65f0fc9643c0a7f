/*
 * Tests the diagnostic log. clean_log_text drops CRs, cuts to 2000 characters and joins lines with
 * " | ". Log file names and line timestamps follow UTC whatever the local zone. Lines append to a
 * private per-day file. prune_old_logs removes files older than seven days by modification time.
 * init_diag_log sets the log folder once per process, after which log_dir and the write functions
 * use it. The lifecycle test runs in a death-test child so this once-per-process state starts
 * empty.
 */
#include "core/diag_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/scoped_env.h"
#include "core/scoped_temp_dir.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

// Reads the whole file; one that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CleanLogText, DropsCarriageReturnsCutsThenJoinsLines) {
  // "é" takes two UTF-8 bytes. 2500 of them are 5000 bytes, so a cut counted in bytes would keep
  // only 1000 characters, not the expected 2000.
  const std::string e_acute = "\xC3\xA9";
  std::string repeated_e;
  for (int i = 0; i < 2500; ++i) repeated_e += e_acute;
  std::string two_thousand_e;
  for (int i = 0; i < 2000; ++i) two_thousand_e += e_acute;

  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // CRs are dropped, then the text is cut to 2000 characters, then each LF becomes " | ". A
  // newline at position 2000 therefore falls outside the cut, and ten CRs do not use up any of the
  // limit.
  const Case cases[] = {
      {"CRLF between words", "first\r\nsecond", "first | second"},
      {"lone CR", "a\rb", "ab"},
      {"3000 characters", std::string(3000, 'x'), std::string(2000, 'x')},
      {"cut counts characters, not bytes", repeated_e, two_thousand_e},
      {"cut comes before the line breaks grow", std::string(2000, 'x') + "\nafter",
       std::string(2000, 'x')},
      {"CRs do not count towards the cut", std::string(10, '\r') + std::string(2000, 'x') + "y",
       std::string(2000, 'x')},
      {"ill-formed bytes", "bad\xFF", "bad\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log_text(c.input), c.expected) << c.name;

  // 2000 characters of which ten are line feeds come out as 2020.
  std::string with_breaks;
  // Ten lines of 199 x's and a newline make 2000 characters. Each newline grows from one to three
  // characters, adding 2 × 10, so the result is 2020.
  for (int i = 0; i < 10; ++i) with_breaks += std::string(199, 'x') + "\n";
  ASSERT_EQ(with_breaks.size(), 2000u);
  EXPECT_EQ(clean_log_text(with_breaks).size(), 2020u);
}

TEST(LogFileAndLine, UtcDayBoundaryWhateverTheTimeZone) {
  ScopedEnv env;
  env.set("TZ", "XYZ+11");  // far from UTC: a local date would differ
  // tzset makes the C library reread TZ, so local-time functions would now see a zone eleven hours
  // from UTC.
  tzset();
  struct Case {
    std::uint64_t ms;
    std::string file, line;
  };
  // The first two and the next two cases straddle a UTC midnight. The fourth is 3723041 ms, that
  // is 1 h 2 min 3 s 41 ms, after midnight, which the line prints as 01:02:03.041.
  const Case cases[] = {
      {1772323199999, "log-2026-02-28.txt", "23:59:59.999 hello\n"},
      {1772323200000, "log-2026-03-01.txt", "00:00:00.000 hello\n"},
      {1735689599999, "log-2024-12-31.txt", "23:59:59.999 hello\n"},
      {1735689600000 + 3723041, "log-2025-01-01.txt", "01:02:03.041 hello\n"},
      {0, "log-1970-01-01.txt", "00:00:00.000 hello\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_file_name(c.ms), c.file) << c.ms;
    EXPECT_EQ(format_log_line(c.ms, "hello"), c.line) << c.ms;
  }
  // The text goes through the same cleanup as clean_log_text, so CRLF becomes " | ".
  EXPECT_EQ(format_log_line(1772323200000, "a\r\nb"), "00:00:00.000 a | b\n");
  // Clears TZ and rereads it so later tests see the usual zone.
  env.set("TZ", std::nullopt);
  tzset();
}

TEST(AppendLogLine, AppendsToTheDaysPrivateFile) {
  ScopedTempDir dir;
  // The first two share a millisecond and a file. One millisecond later, the third line starts the
  // next day's file.
  ASSERT_TRUE(append_log_line(dir.path(), 1772323199999, "one"));
  ASSERT_TRUE(append_log_line(dir.path(), 1772323199999, "two"));
  ASSERT_TRUE(append_log_line(dir.path(), 1772323200000, "three"));

  EXPECT_EQ(read_file(dir.path() / "log-2026-02-28.txt"), "23:59:59.999 one\n23:59:59.999 two\n");
  EXPECT_EQ(read_file(dir.path() / "log-2026-03-01.txt"), "00:00:00.000 three\n");
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "log-2026-02-28.txt").c_str(), &info), 0);
  // The day's file is created private to the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AppendLogLine, FailsQuietlyWhenTheFileCannotBeOpened) {
  ScopedTempDir dir;
  fs::create_directory(dir.path() / "log-2026-02-28.txt");  // a folder where the file should be
  EXPECT_FALSE(append_log_line(dir.path(), 1772323199999, "lost"));
  // A folder that does not exist is not created: the append fails.
  EXPECT_FALSE(append_log_line(dir.path() / "missing", 1772323199999, "lost"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

void set_age(const fs::path& path, std::int64_t now, std::int64_t age_seconds) {
  // Sets access and modification times to now minus age. AT_SYMLINK_NOFOLLOW sets the times of a
  // link itself, not of its target.
  const timespec times[2] = {{now - age_seconds, 0}, {now - age_seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PruneOldLogs, DeletesEveryFileOlderThanSevenDays) {
  ScopedTempDir dir;
  const fs::path& logs = dir.path();
  const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
  const std::int64_t day = 86400;
  struct Entry {
    const char* name;
    std::int64_t age;
    bool is_folder;
    bool kept;
  };
  // The limit is seven days. Eight-day-old files go whatever their name, a file one minute inside
  // the limit stays, and so does an old folder.
  const Entry entries[] = {
      {"log-old.txt", 8 * day, false, false},
      {"notes.bak", 8 * day, false, false},  // any name goes
      {"log-recent.txt", 6 * day, false, true},
      {"just-inside.txt", 7 * day - 60, false, true},
      {"old-folder", 8 * day, true, true},  // only files are deleted
  };
  for (const auto& e : entries) {
    if (e.is_folder) {
      fs::create_directory(logs / e.name);
    } else {
      std::ofstream(logs / e.name) << "x";
    }
    set_age(logs / e.name, now, e.age);
  }
  // Ages are measured from the now passed in, so the result does not depend on the clock.
  prune_old_logs(logs, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(logs / e.name), e.kept) << e.name;

  prune_old_logs(logs / "missing", now);  // an unlistable folder is no error
}

std::string read_all_logs(const fs::path& logs) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());  // a run across midnight UTC spans two files
  std::string text;
  for (const auto& file : files) text += read_file(file);
  return text;
}

// The whole life of the log in one process: nothing before init, then pruning, banner, lines.
// Runs in a child process, which makes (and removes) its own folder.
[[noreturn]] void run_log_lifecycle() {
  // The child makes its own folder, so nothing it logs reaches the parent's files.
  ScopedTempDir dir;
  const fs::path app_dir = dir.path() / "app";
  // _Exit skips destructors, so the folder is removed by hand before a failing check ends the
  // child with code 1.
  auto check = [&dir](bool ok, const char* what) {
    if (ok) return;
    std::cerr << "failed: " << what << std::endl;
    fs::remove_all(dir.path());
    std::_Exit(1);
  };

  // A write before any init is dropped without creating a folder.
  diag_log_write("too early");
  check(!fs::exists(app_dir), "a write before init creates nothing");
  // Init with no data folder leaves logging off, and later writes are still dropped.
  init_diag_log(std::nullopt);
  diag_log_write("still off");
  check(!log_dir().has_value() && !fs::exists(app_dir), "no data folder: logging off");

  fs::create_directories(app_dir / "logs");
  const fs::path stale = app_dir / "logs" / "log-2000-01-01.txt";
  std::ofstream(stale) << "old\n";
  // An old modification time makes this file due for pruning at the next init.
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  utimensat(AT_FDCWD, stale.c_str(), old_times, 0);

  // Init sets the folder to "logs" under the app folder, prunes old files, then writes a start
  // banner.
  init_diag_log(app_dir);
  check(log_dir() == app_dir / "logs", "log folder set");
  check(!fs::exists(stale), "old log pruned at start");
  diag_log_thread("from the page\nsecond line");

  const std::string text = read_all_logs(app_dir / "logs");
  // Offset 12 is just past a "HH:MM:SS.mmm" timestamp, so the banner is the first line of the
  // first file.
  check(text.find(" === brindlewick-pc 0.1.19 started\n") == 12, "banner first");
  check(text.find(" from the page | second line\n") != std::string::npos, "line appended");

  // A second init changes nothing: the folder stays as first set, and the new one is never made.
  init_diag_log(dir.path() / "other");
  check(log_dir() == app_dir / "logs" && !fs::exists(dir.path() / "other"), "set once");
  fs::remove_all(dir.path());
  // _Exit keeps the child from returning into the test framework once the checks pass.
  std::_Exit(0);
}

// LOG_DIR is set once per process, so this runs in a fresh child process.
TEST(DiagLogLifecycle, NothingBeforeInitThenBannerAndLines) {
  // The threadsafe style runs the child as a fresh run of the test binary, so it starts with no
  // log folder set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_log_lifecycle(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bw
