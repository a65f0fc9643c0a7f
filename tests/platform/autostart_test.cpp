/*
 * Tests how the autostart entry is written, placed and removed, each time inside a scratch folder.
 * SetUp points HOME and XDG_CONFIG_HOME into a fresh temporary folder. TearDown puts both
 * variables back as they were and deletes that folder. Every test reaches the entry through the
 * fixture's entry_ path, so set_autostart_entry and autostart_entry_path must resolve to that same
 * place under the overridden config home. The checks cover the file's exact text, its acceptance
 * by desktop-file-validate, the Exec quoting rules, the choice of folder, removal, concurrent
 * writers and the errors reported when a file or folder blocks the way.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a missing file gives an empty string because the stream
// simply fails.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/bw-autostart-XXXXXX";
    dir_ = mkdtemp(pattern);
    // Saving before any setenv lets TearDown restore the caller's values, including the state of
    // being unset.
    save("HOME");
    save("XDG_CONFIG_HOME");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // Only the path is built here; neither the config nor the home folder exists until a test or
    // the code under test creates it.
    entry_ = dir_ / "config" / "autostart" / "com.vantle.brindlewick.pc.desktop";
  }
  void TearDown() override {
    // A variable that was unset before the test is unset again, not set to an empty string.
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  void save(const std::string& name) {
    const char* v = getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  fs::path dir_, entry_;
  // One pair per saved variable, in the order saved; the optional is empty when the variable was
  // unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutostartTest, OnWritesAnEntryThatStartsThisProgramHidden) {
  fs::create_directories(entry_.parent_path());
  std::ofstream(entry_) << "stale entry";  // replaced without a question

  ASSERT_TRUE(bw::set_autostart_entry(true).ok());

  // The entry must name the running test binary, read through /proc/self/exe, quoted and followed
  // by --hidden.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(read_file(entry_), "[Desktop Entry]\nType=Application\nName=Brindlewick\nExec=\"" +
                                   exe + "\" --hidden\nIcon=com.vantle.brindlewick.pc\n");
  // Only the entry is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), {}), 1);
}

// The desktop's own checker accepts the entry as it stands, without a warning.
TEST_F(AutostartTest, TheEntryPassesTheDesktopEntryValidator) {
  // The test fails rather than skips when the validator is not on PATH.
  ASSERT_EQ(std::system("command -v desktop-file-validate >/dev/null"), 0)
      << "desktop-file-validate (desktop-file-utils) is needed for this test";
  ASSERT_TRUE(bw::set_autostart_entry(true).ok());
  // Stderr is merged into the pipe so the validator's warnings land in report as well.
  const std::string command = "desktop-file-validate '" + entry_.string() + "' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string report;
  char buffer[512];
  // Reads until fread returns 0, which covers both the end of the output and a read error.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) report.append(buffer, n);
  const int status = pclose(out);
  // pclose returns a wait status, so the exit code is decoded before it is compared with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  // An exit code of 0 can still come with warnings; an empty report means there were none.
  EXPECT_EQ(report, "") << read_file(entry_);
}

TEST_F(AutostartTest, EntryFolderFollowsTheConfigHome) {
  struct Case {
    const char* xdg_config_home;  // nullptr: unset
    fs::path expected;
  };
  const fs::path file = "autostart/com.vantle.brindlewick.pc.desktop";
  // With HOME at dir_/home from SetUp, only an absolute XDG_CONFIG_HOME is taken; unset, empty and
  // relative values all fall back to HOME/.config.
  const Case cases[] = {{"/cfg", "/cfg" / file},
                        {nullptr, dir_ / "home/.config" / file},
                        {"", dir_ / "home/.config" / file},
                        {"relative/cfg", dir_ / "home/.config" / file}};
  for (const Case& c : cases) {
    if (c.xdg_config_home) {
      setenv("XDG_CONFIG_HOME", c.xdg_config_home, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(bw::autostart_entry_path(), c.expected)
        << (c.xdg_config_home ? c.xdg_config_home : "(unset)");
  }
}

TEST_F(AutostartTest, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/bw/brindlewick-pc", R"("/opt/bw/brindlewick-pc" --hidden)"},
      {"/opt/My Apps/bw", R"("/opt/My Apps/bw" --hidden)"},
      // " ` $ are escaped inside the quotes; \ is escaped there and again as a string value.
      {R"(/o"p`t$x/bw)", R"("/o\\"p\\`t\\$x/bw" --hidden)"},
      {R"(/a\b/bw)", R"("/a\\\\b/bw" --hidden)"},
      {"/100%/bw", R"("/100%%/bw" --hidden)"},
      {"/a\nb/bw", R"("/a\nb/bw" --hidden)"},
  };
  for (const Case& c : cases) EXPECT_EQ(bw::autostart_exec_value(c.path), c.exec) << c.path;
}

// Off is called twice in a row: the second call finds nothing to remove and must still succeed.
TEST_F(AutostartTest, OffRemovesTheEntryAndAMissingOneCountsAsRemoved) {
  ASSERT_TRUE(bw::set_autostart_entry(true).ok());
  ASSERT_TRUE(fs::exists(entry_));
  EXPECT_TRUE(bw::set_autostart_entry(false).ok());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_TRUE(bw::set_autostart_entry(false).ok());
}

TEST_F(AutostartTest, OffWhereNoEntryCanBeCountsAsRemoved) {
  // The autostart folder is a file: there is no entry to remove.
  fs::create_directories(entry_.parent_path().parent_path());
  std::ofstream(entry_.parent_path()) << "x";
  bw::Status removed = bw::set_autostart_entry(false);
  EXPECT_TRUE(removed.ok()) << removed.error();
}

// Two switches at once (set-up and the page, say) each report what they did: neither sees its
// write fail because the other moved a shared temporary file away.
TEST_F(AutostartTest, ConcurrentWritesAllSucceed) {
  // Four threads of 50 calls each make 200 writes that overlap in time; every failed call is
  // counted.
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!bw::set_autostart_entry(true).ok()) ++failures;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  // A single file left means no writer's temporary file survived, and the prefix check shows that
  // the surviving entry is a whole one.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), {}), 1);
  EXPECT_EQ(read_file(entry_).rfind("[Desktop Entry]\n", 0), 0u);
}

TEST_F(AutostartTest, OffReportsAnEntryThatCannotBeRemoved) {
  // A folder with content in the entry's place makes removal fail with the system's error text,
  // and the folder must still be there afterwards.
  fs::create_directories(entry_ / "inside");  // a folder in the entry's place
  bw::Status removed = bw::set_autostart_entry(false);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(entry_ / "inside"));
}

TEST_F(AutostartTest, OnRefusedWhenTheEntryCannotBeWritten) {
  struct Case {
    const char* what;
    fs::path blocker;  // a file or folder that stands in the way
    bool folder;
  } cases[] = {{"autostart folder is a file", entry_.parent_path(), false},
               {"entry is a folder", entry_ / "inside", true}};
  // Each case starts from an empty config tree, so the previous case's blocker cannot affect the
  // next one.
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "config");
    // For a folder blocker the folder itself is made; for a file blocker only its parent is made,
    // and then the file is written.
    fs::create_directories(c.folder ? c.blocker : c.blocker.parent_path());
    if (!c.folder) std::ofstream(c.blocker) << "x";

    bw::Status written = bw::set_autostart_entry(true);
    ASSERT_FALSE(written.ok()) << c.what;
    // Both blockers are expected to produce this one message, whatever the underlying error is.
    EXPECT_EQ(written.error(), "Windows didn't accept the start-up entry") << c.what;
    EXPECT_TRUE(fs::exists(c.blocker)) << c.what;
  }
  // Nothing half-written remains next to the blocked entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), {}), 1);
}

}  // namespace
