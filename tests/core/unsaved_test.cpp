// A save that fails leaves the state marked: what is in memory is not all on the disk. The first
// save that goes through whole clears the mark and says so once in the log list; the save at the
// end of the program names in the diagnostic log what it still could not save.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/data_files.h"
#include "core/exit_save.h"
#include "core/scoped_temp_dir.h"
#include "support/diag_log_folder.h"
#include "support/failing_file_system.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using bw_test::FailingCall;
using bw_test::FailingFileSystem;

std::size_t saved_again_lines(const std::vector<LogLine>& log) {
  std::size_t n = 0;
  for (const LogLine& line : log) n += line.msg == kSavedAgain;
  return n;
}

InNote inbox_note(std::uint64_t id, const std::string& title, const std::string& added = "") {
  return InNote{id, 1700000000, "Tue 14 Nov, 22:13", "wifi", Note{title, "text", "x", {}}, added};
}

class UnsavedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.data_dir = tmp_.path() / "data";
    state_.file_system = files_;
    state_.settings.pin = "1234";
    state_.inbox = {inbox_note(1, "Milk")};
  }
  std::vector<LogLine> log_on_disk() const {
    return load_list<LogLine>(state_.data_dir, "log.json");
  }

  ScopedTempDir tmp_;
  std::shared_ptr<FailingFileSystem> files_ = std::make_shared<FailingFileSystem>();
  AppState state_;
};

// Saves one after another, each with its own faults: the mark after each, and the lines that
// say the changes are on the disk now, in memory and in log.json.
TEST_F(UnsavedTest, TheFirstWholeSaveAfterAFailureClearsTheMarkAndSaysSoOnce) {
  struct Fault {
    std::string file;  // "" for every file
    int passes = 0;    // saves of that file that still go through
  };
  struct Step {
    std::vector<Fault> faults;
    bool ok;
    bool unsaved;
    std::size_t lines;  // kSavedAgain lines in memory, and on the disk once a save went through
  };
  struct Case {
    std::string label;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"saves that go through say nothing", {{{}, true, false, 0}, {{}, true, false, 0}}},
      {"a full disk, then room again",
       {{{{""}}, false, true, 0},
        {{{""}}, false, true, 0},
        {{}, true, false, 1},
        {{}, true, false, 1}}},
      {"one file failing marks as much as all",
       {{{{"outbox.json"}}, false, true, 0}, {{}, true, false, 1}}},
      {"the line itself cannot be saved: marked until it can",
       {{{{""}}, false, true, 0}, {{{"log.json", 1}}, true, true, 0}, {{}, true, false, 1}}},
      {"a second failure later says so a second time",
       {{{{""}}, false, true, 0},
        {{}, true, false, 1},
        {{{"inbox.json"}}, false, true, 1},
        {{}, true, false, 2}}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    state_.data_dir = tmp_.path() / ("case" + std::to_string(n));
    state_.log.clear();
    state_.unsaved = false;
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      SCOPED_TRACE("save " + std::to_string(s + 1));
      files_->heal();
      for (const Fault& f : step.faults) files_->fail(FailingCall::write, f.file, ENOSPC, f.passes);
      state_.settings.pin = std::to_string(1000 + s);  // a change for every save

      EXPECT_EQ(save_state(state_).ok(), step.ok);

      EXPECT_EQ(state_.unsaved, step.unsaved);
      EXPECT_EQ(saved_again_lines(state_.log), step.lines);
      if (!state_.unsaved) {
        EXPECT_EQ(log_on_disk(), state_.log);
        EXPECT_EQ(load_settings(state_.data_dir), state_.settings);
      }
    }
    files_->heal();
  }
}

TEST_F(UnsavedTest, TheLineCountsTheNotesAndKeepsTheListAtSixty) {
  state_.inbox = {inbox_note(1, "a"), inbox_note(2, "b"), inbox_note(3, "c")};
  for (int i = 0; i < 60; ++i) state_.log.push_back({"Mon 1 Jan, 10:00", 1, "inbox", "old"});
  files_->fail(FailingCall::rename);
  ASSERT_FALSE(save_state(state_).ok());
  EXPECT_EQ(state_.log.size(), 60u);
  files_->heal();
  ASSERT_TRUE(save_state(state_).ok());
  ASSERT_EQ(state_.log.size(), 60u);
  EXPECT_EQ(state_.log[0].msg, "Saved - the changes are on the disk now");
  EXPECT_EQ(state_.log[0].status, "inbox");
  EXPECT_EQ(state_.log[0].n, 3u);
  EXPECT_EQ(state_.log[1].msg, "old");
}

// The last save: it writes what is only in memory, brings back a file removed under the program,
// and names what it could not save.
TEST_F(UnsavedTest, TheSaveAtTheEndWritesEverythingOrNamesWhatIsLost) {
  bw_test::DiagLogFolder diag(tmp_.path() / "app");
  ASSERT_TRUE(save_state(state_).ok());

  // inbox.json removed under the program: nothing was marked, the file comes back all the same.
  fs::remove(state_.data_dir / "inbox.json");
  ASSERT_TRUE(save_at_exit(state_).ok());
  EXPECT_EQ(load_list<InNote>(state_.data_dir, "inbox.json"), state_.inbox);

  // Changes that a full disk kept in memory, and a disk that is still full at the end.
  files_->fail(FailingCall::write);
  state_.settings.pin = "9876";
  state_.settings.auto_add = true;
  state_.inbox[0].added = "Notes.docx - Mon 1 Jan, 10:00";
  state_.inbox.push_back(inbox_note(2, "Eggs"));
  state_.inbox.push_back(inbox_note(3, ""));
  state_.pending = {{"Mon 1 Jan 2024, 10:00", {Note{}}, {3}}};
  ASSERT_FALSE(save_state(state_).ok());
  ASSERT_TRUE(state_.unsaved);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(save_at_exit(state_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the log took the alarm";
  const std::vector<std::string> lost = diag.lines_with("lost as the program ends");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find(" !!! Not on the disk and lost as the program ends - "
                         "settings.json: pin, auto_add; pending.json; log.json; "
                         "inbox.json: new notes \"Eggs\", (no title) - added to the document "
                         "\"Milk\"; outbox.json"),
            std::string::npos)
      << lost[0];
  EXPECT_EQ(lost[0].find("9876"), std::string::npos) << "the PIN is a secret";
  EXPECT_EQ(diag.lines_with("!!! Couldn't save").size(), 2u);

  // The log's disk takes nothing either: the alarm goes where the session's journal keeps it.
  const fs::path logs = log_dir().value();
  const fs::path logs_away = logs.string() + ".away";
  fs::rename(logs, logs_away);
  std::ofstream(logs).put('x');
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(save_at_exit(state_).ok());
  const std::string said = ::testing::internal::GetCapturedStderr();
  fs::remove(logs);
  fs::rename(logs_away, logs);
  EXPECT_NE(said.find("!!! Not on the disk and lost as the program ends - settings.json: pin, "
                      "auto_add; pending.json"),
            std::string::npos)
      << said;

  // Room again at the end: everything goes in, and nothing is named as lost.
  files_->heal();
  EXPECT_TRUE(save_at_exit(state_).ok());
  EXPECT_EQ(diag.lines_with("lost as the program ends").size(), 1u);
  EXPECT_EQ(load_list<InNote>(state_.data_dir, "inbox.json"), state_.inbox);
  EXPECT_EQ(load_settings(state_.data_dir), state_.settings);
}

}  // namespace
}  // namespace bw
