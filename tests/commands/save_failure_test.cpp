// Commands whose save fails: each rejects with what could not be saved and why, which the page
// shows in its error bar; deliver_remote with a text the page does not take for a malformed item,
// so it keeps the mailbox item and delivers it again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "core/data_files.h"
#include "notes/retry_worker.h"
#include "notes/unanswered_batch.h"
#include "support/failing_file_system.h"

namespace bw_test {
namespace {

using nlohmann::json;

const std::string kNotSaved =
    "Couldn't save settings.json, pending.json, log.json, inbox.json and outbox.json: "
    "No space left on device (os error 28) - the change is not on the disk yet";

class SaveFailureTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    files_->fail(FailingCall::write);
    with_state([this](bw::AppState& s) {
      s.file_system = files_;
      s.inbox = {inbox_entry(1, "Milk")};
      s.outbox = {bw::OutNote{"aa", 1700000100, text_note("Stamps", ""), false, false}};
    });
  }
  std::shared_ptr<FailingFileSystem> files_ = std::make_shared<FailingFileSystem>();
};

TEST_F(SaveFailureTest, CommandsThatSaveRejectWithTheReason) {
  struct Case {
    std::string name;
    json args;
  };
  const std::vector<Case> cases = {
      {"change_pin", json::object()},        {"retry_now", json::object()},
      {"add_notes", {{"ids", {1}}}},         {"delete_notes", {{"ids", {1}}}},
      {"set_auto_add", {{"on", true}}},      {"set_autostart", {{"on", false}}},
      {"outbox_posted", {{"uids", {"aa"}}}},
  };
  for (const Case& c : cases) {
    const Answer answer = call(c.name, c.args);
    EXPECT_EQ(answer.rejected, kNotSaved) << c.name;
    EXPECT_FALSE(answer.resolved) << c.name;
  }
  EXPECT_FALSE(saved());

  // The changes hold in memory, and the next save that goes through writes them.
  files_->heal();
  EXPECT_EQ(call("set_auto_add", {{"on", true}}).resolved, "null");
  const bw::AppState after = state_copy();
  EXPECT_TRUE(after.inbox.empty());
  EXPECT_TRUE(after.outbox[0].posted);
  EXPECT_NE(data_file("outbox.json").find("\"posted\": true"), std::string::npos);
}

TEST_F(SaveFailureTest, DeliverRemoteRejectsSoThePageKeepsTheItem) {
  const json args = {{"notes", json::array({{{"title", "Eggs"}, {"text", "six"}}})}};
  const Answer refused = call("deliver_remote", args);
  EXPECT_EQ(refused.rejected, "The PC couldn't save the notes - try again");
  // The page drops an item only for the reader's texts of a malformed note.
  for (const char* malformed :
       {"missing field", "duplicate field", "invalid type", "invalid length", "invalid value"}) {
    EXPECT_EQ(refused.rejected->find(malformed), std::string::npos) << malformed;
  }
  bw::AppState after = state_copy();
  ASSERT_EQ(after.inbox.size(), 1u);
  EXPECT_EQ(after.log[0].status, "waiting");
  EXPECT_TRUE(after.log[0].msg.ends_with(" - the notes stay in the internet mailbox"))
      << after.log[0].msg;

  files_->heal();
  EXPECT_EQ(call("deliver_remote", args).resolved, "1");
  after = state_copy();
  ASSERT_EQ(after.inbox.size(), 2u);
  EXPECT_EQ(after.inbox[1].note.title, "Eggs");
  EXPECT_EQ(after.inbox[1].via, "internet");
  EXPECT_NE(data_file("inbox.json").find("Eggs"), std::string::npos);
}

// A change the page made while the disk was full stays in memory; the retry worker's next pass
// puts it on the disk without any other step, and the page and the log list hear of it once.
TEST_F(SaveFailureTest, ARejectedChangeReachesTheFilesAtTheNextPass) {
  struct Case {
    std::string name;
    json args;
    std::string file;
    std::function<bool(const std::string& text)> changed;
  };
  const auto holds = [](const std::string& part) {
    return [part](const std::string& text) { return text.find(part) != std::string::npos; };
  };
  std::string pin;
  const std::vector<Case> cases = {
      {"set_auto_add", {{"on", true}}, "settings.json", holds("\"auto_add\": true")},
      {"change_pin", json::object(), "settings.json",
       [&pin](const std::string& text) {
         return text.find("\"" + pin + "\"") != std::string::npos;
       }},
      {"delete_notes",
       {{"ids", {1}}},
       "inbox.json",
       [](const std::string& text) { return text.find("Milk") == std::string::npos; }},
      {"outbox_posted", {{"uids", {"aa"}}}, "outbox.json", holds("\"posted\": true")},
  };
  const auto report = [this] { return json::parse(*call("state").resolved); };
  const auto saved_lines = [this] {
    std::size_t n = 0;
    for (const bw::LogLine& line : state_copy().log) n += line.msg == bw::kSavedAgain;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_->fail(FailingCall::write);
    with_state([](bw::AppState& s) {
      s.settings.auto_add = false;
      s.inbox = {inbox_entry(1, "Milk")};
      s.outbox[0].posted = false;
    });
    const Answer answer = call(c.name, c.args);
    ASSERT_EQ(answer.rejected, kNotSaved);
    if (c.name == "change_pin") pin = state_copy().settings.pin;
    EXPECT_EQ(report()["unsaved"], true);
    const std::size_t lines_before = saved_lines();

    // Room again; nothing but the worker's pass runs.
    files_->heal();
    with_state([](bw::AppState& s) { bw::save_if_unsaved(s); });
    EXPECT_TRUE(c.changed(data_file(c.file))) << data_file(c.file);
    EXPECT_EQ(report()["unsaved"], false);
    EXPECT_EQ(saved_lines(), lines_before + 1);
    const bw::LogLine top = state_copy().log.at(0);
    EXPECT_EQ(top.msg, "Saved - the changes are on the disk now");
    EXPECT_NE(data_file("log.json").find("Saved - the changes are on the disk now"),
              std::string::npos);

    // Later passes leave the disk alone: nothing more is only in memory.
    fs::remove(data_dir_ / "log.json");
    with_state([](bw::AppState& s) { bw::save_if_unsaved(s); });
    EXPECT_FALSE(fs::exists(data_dir_ / "log.json"));
    EXPECT_EQ(saved_lines(), lines_before + 1);
    with_state([](bw::AppState& s) { ASSERT_TRUE(bw::save_state(s).ok()); });
  }
}

// Deleting the entries of a waiting batch: its notes still go in, so a restart finds the batch
// and never takes it for the batch of an unanswered delivery, also when inbox.json could not take
// the deletion.
TEST_F(SaveFailureTest, ABatchWhoseEntriesWereDeletedStillWaitsAfterARestart) {
  struct Case {
    std::string label;
    std::vector<std::string> failing;  // data files whose writes fail
  };
  const std::vector<Case> cases = {
      {"every file written", {}},
      {"inbox.json not written", {"inbox.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    files_->heal();
    const bw::Batch batch{"Mon 1 Jan 2024, 10:00", {text_note("Eggs", "")}, {2}};
    with_state([&](bw::AppState& s) {
      s.inbox = {inbox_entry(1, "Milk"), inbox_entry(2, "Eggs")};
      s.inbox[1].note = batch.notes[0];
      s.pending = {batch};
      ASSERT_TRUE(bw::save_state(s).ok());
    });
    for (const std::string& file : c.failing) files_->fail(FailingCall::write, file);

    const Answer answer = call("delete_notes", {{"ids", {2}}});
    EXPECT_EQ(answer.resolved.has_value(), c.failing.empty());

    bw::AppState restarted;
    restarted.inbox = bw::load_list<bw::InNote>(data_dir_, "inbox.json");
    restarted.pending = bw::load_list<bw::Batch>(data_dir_, "pending.json");
    bw::drop_unanswered_delivery(restarted);
    ASSERT_EQ(restarted.pending.size(), 1u);
    EXPECT_EQ(restarted.pending[0].notes, batch.notes);
  }
}

}  // namespace
}  // namespace bw_test
