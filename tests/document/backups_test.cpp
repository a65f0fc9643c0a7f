/*
 * Tests for backup pruning and backup copying, each run in a throwaway TempDir. old_file backdates
 * files from a point a day in the past, so each test decides which backups count as newest without
 * waiting on the clock. The prune tests check which files survive: the ten newest files named like
 * backups, plus every other entry. They also check that a copy just made is exempt and that a
 * missing folder is tolerated. The copy tests check the name suffixes used within one second, the
 * copied contents, the stamped time, and that failed copies leave nothing behind.
 */
#include "document/backups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "core/time_text.h"
#include "document/zip_fixture.h"

namespace bw {
namespace {

using std::chrono::seconds;
using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

// A file last written `age` seconds before a fixed moment.
void old_file(const std::filesystem::path& path, int age) {
  // The file is written first because its write time can only be set on a path that exists.
  write_file(path, "x");
  // Anchoring a day back keeps every backdated time in the past, and a larger age always means an
  // older file.
  auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(path, base - seconds(age));
}

// Thirteen backups aged 60 to 780 seconds, with alternating extensions, so the oldest three (11,
// 12, 13) must go whichever extension they carry.
TEST(PruneBackups, KeepsTheTenNewestBackupsAndNothingElseIsTouched) {
  TempDir dir;
  std::set<std::string> expected;
  for (int i = 1; i <= 13; ++i) {
    // Odd i gets .docx and even i gets .odt, e.g. Notes-1.docx and Notes-2.odt.
    std::string name = "Notes-" + std::to_string(i) + (i % 2 ? ".docx" : ".odt");
    old_file(dir / name, i * 60);  // 1 is the newest
    if (i <= 10) expected.insert(name);
  }
  // Not backups: other extensions, upper case, no stem, a folder.
  for (std::string other : {"readme.txt", "Notes.ODT", ".odt", "Notes.docx.bak"}) {
    // Aged 100000 seconds, these are older than every backup, so they would be the first to go if
    // pruning counted them.
    old_file(dir / other, 100000);
    expected.insert(other);
  }
  // A folder with a backup-like name must survive pruning.
  std::filesystem::create_directory(dir / "old.docx");
  expected.insert("old.docx");

  prune_backups(dir.path());
  EXPECT_EQ(names_in(dir.path()), expected);

  // Ten or fewer: nothing goes.
  prune_backups(dir.path());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(PruneBackups, NeverDeletesTheCopyJustMade) {
  TempDir dir;
  for (int i = 1; i <= 10; ++i) old_file(dir / ("N-" + std::to_string(i) + ".odt"), i);
  // The copy just made looks oldest (a clock set back, say).
  old_file(dir / "N-new.odt", 5000);
  // Naming the copy just made exempts it, so the oldest other backup, N-10, goes instead and
  // eleven files become ten.
  prune_backups(dir.path(), dir / "N-new.odt");
  auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 10u);
  EXPECT_TRUE(names.count("N-new.odt"));
  EXPECT_FALSE(names.count("N-10.odt"));

  // The call must return without throwing; a throw would fail the test.
  prune_backups(dir / "missing");  // no folder: nothing happens
}

TEST(MakeBackupCopy, NamesAreUniqueWithinOneSecondAndCarryTheirTime) {
  TempDir dir;
  std::filesystem::create_directory(dir / "backups");
  write_file(dir / "Notes.DOCX", "first");
  // Three hours back, so a stamp taken from the wall clock instead of the given moment would fail
  // the time check below.
  auto now = std::chrono::system_clock::now() - std::chrono::hours(3);
  // The expected base name comes from backup_time_text itself, so these checks don't depend on its
  // format.
  std::string base = "Notes-" + backup_time_text(now);

  auto first = make_backup_copy(dir / "Notes.DOCX", dir / "backups", "Notes", "docx", now);
  // Rewriting the source between copies shows that each copy takes the source's current contents.
  write_file(dir / "Notes.DOCX", "second");
  // All three calls share one moment, so the second and third copies get the -2 and -3 suffixes.
  auto second = make_backup_copy(dir / "Notes.DOCX", dir / "backups", "Notes", "docx", now);
  auto third = make_backup_copy(dir / "Notes.DOCX", dir / "backups", "Notes", "docx", now);
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(first->filename(), base + ".docx");
  EXPECT_EQ(second->filename(), base + "-2.docx");
  EXPECT_EQ(third->filename(), base + "-3.docx");
  EXPECT_EQ(read_file(*first), "first");
  EXPECT_EQ(read_file(*second), "second");

  // Dated when made (here: the given moment), not when the document was last written.
  auto written = std::filesystem::last_write_time(*first);
  auto expected = std::chrono::file_clock::from_sys(now);
  // One second of slack allows for file-time resolution and the conversion between clocks.
  EXPECT_LT(std::chrono::abs(written - expected), seconds(1));
}

TEST(MakeBackupCopy, FailuresLeaveNoPartialCopy) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  write_file(dir / "Notes.odt", "x");
  // The destination folder doesn't exist, so the copy must fail.
  EXPECT_FALSE(make_backup_copy(dir / "Notes.odt", dir / "missing", "Notes", "odt", now).ok());
  std::filesystem::create_directory(dir / "backups");
  // The source doesn't exist; this failure must also leave the backups folder empty.
  EXPECT_FALSE(make_backup_copy(dir / "gone.odt", dir / "backups", "gone", "odt", now).ok());
  EXPECT_TRUE(names_in(dir / "backups").empty());
}

}  // namespace
}  // namespace bw
