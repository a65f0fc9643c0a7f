// Commands whose save fails: each rejects with what could not be saved and why, which the page
// shows in its error bar; deliver_remote with a text the page does not take for a malformed item,
// so it keeps the mailbox item and delivers it again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command_fixture.h"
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

}  // namespace
}  // namespace bw_test
