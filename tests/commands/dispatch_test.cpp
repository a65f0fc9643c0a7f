/*
 * Tests how invoke_handler routes command names and checks arguments, through the CommandTest
 * fixture. Unknown names are handed back without the responder being called. Argument errors are
 * rejected before any command body runs, and nothing is saved or created. Task commands return to
 * the caller before their answer comes, which the last test shows by parking the tasks instead of
 * running them.
 */
#include <gtest/gtest.h>

#include <string>

#include "command_fixture.h"

namespace bw_test {
namespace {

using nlohmann::json;

class DispatchTest : public CommandTest {};

TEST_F(DispatchTest, NamesMatchExactlyAndOthersAreHandedBack) {
  // A change of case, surrounding spaces, a near name and the empty name are all unknown. times 0
  // shows the responder never ran.
  for (const char* name : {"State", "state ", " state", "add_note", "add_notes ", "", "STATE"}) {
    auto [handled, answer] = call_raw(name, json::object());
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(answer.times, 0) << name;
  }
  EXPECT_FALSE(saved());
}

// Every command that reads arguments refuses a missing or mistyped one before anything happens:
// nothing is saved, the inbox and settings stay, no opener or autostart entry is touched.
TEST_F(DispatchTest, BadArgumentsRejectBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // ids take only non-negative integers, so a string, -1, 1.5 and even 1.0 fail. on takes only a
  // boolean. The notes list holds objects or arrays, so 1 fails. claude must be an array of
  // objects.
  const Case cases[] = {
      {"add_notes", json::object(), "ids"},
      {"add_notes", {{"ids", json::array({1, "2"})}}, "ids"},
      {"add_notes", {{"ids", json::array({1, -1})}}, "ids"},
      {"add_notes", {{"ids", json::array({1.5})}}, "ids"},
      {"add_notes", {{"ids", json::array({1.0})}}, "ids"},
      {"add_notes", {{"ids", 1}}, "ids"},
      {"add_notes", {{"ids", nullptr}}, "ids"},
      {"delete_notes", {{"ids", json::array({json::array({1})})}}, "ids"},
      {"delete_notes", {{"ID", json::array({1})}}, "ids"},
      {"set_auto_add", {{"on", 1}}, "on"},
      {"set_auto_add", {{"on", "true"}}, "on"},
      {"set_autostart", {{"on", nullptr}}, "on"},
      {"set_autostart", json::object(), "on"},
      {"outbox_posted", {{"uids", json::array({"a", 1})}}, "uids"},
      {"outbox_posted", {{"uids", "a"}}, "uids"},
      {"diag_log", {{"text", 5}}, "text"},
      {"diag_log", json::array({"text"}), "text"},
      {"deliver_remote", json::object(), "notes"},
      {"deliver_remote", {{"notes", nullptr}}, "notes"},
      {"deliver_remote", {{"notes", json::object()}}, "notes"},
      {"deliver_remote", {{"notes", json::array({1})}}, "notes"},
      {"deliver_remote", {{"notes", json::array({{{"title", 5}}})}}, "notes"},
      {"deliver_remote",
       {{"notes", json::array({{{"title", "ok"}}})}, {"claude", json::array({"hi"})}},
       "claude"},
      {"deliver_remote", {{"notes", json::array()}, {"claude", "hi"}}, "claude"},
  };
  // Two inbox entries give the commands something they could change, so an unchanged inbox after
  // the loop shows that no body ran.
  with_state([](bw::AppState& s) { s.inbox = {inbox_entry(1, "one"), inbox_entry(2, "two")}; });
  const bw::AppState before = state_copy();

  for (const Case& c : cases) {
    const std::string label = std::string(c.command) + " " + c.args.dump();
    Answer answer = call(c.command, c.args);
    ASSERT_TRUE(answer.rejected) << label;
    EXPECT_FALSE(answer.resolved) << label;
    // The rejection names both the command and the key in backticks, for example add_notes with
    // `ids`.
    EXPECT_NE(answer.rejected->find(c.command), std::string::npos) << *answer.rejected;
    EXPECT_NE(answer.rejected->find(std::string("`") + c.key + "`"), std::string::npos)
        << *answer.rejected;
  }
  const bw::AppState after = state_copy();
  EXPECT_EQ(after.inbox, before.inbox);
  EXPECT_EQ(after.settings, before.settings);
  EXPECT_EQ(after.log, before.log);
  EXPECT_FALSE(saved());
  EXPECT_FALSE(fs::exists(home_ / "Documents"));  // no message for Claude written
  EXPECT_FALSE(fs::exists(root_ / "config"));     // no autostart entry
}

TEST_F(DispatchTest, ExtraKeysAreIgnoredAndLargeIdsFit) {
  Answer answer = call("set_auto_add", {{"on", true}, {"x", 1}});
  EXPECT_EQ(answer.resolved, "null");
  EXPECT_TRUE(state_copy().settings.auto_add);

  // The largest uint64 value is parsed from text so the json keeps it unsigned, and it must still
  // match the entry.
  with_state([](bw::AppState& s) { s.inbox = {inbox_entry(18446744073709551615ull, "max")}; });
  answer = call("delete_notes", json::parse(R"({"ids":[18446744073709551615]})"));
  EXPECT_EQ(answer.resolved, "null");
  EXPECT_TRUE(state_copy().inbox.empty());

  // Commands without arguments never look at them.
  EXPECT_TRUE(call("relay_info", nullptr).resolved);
  EXPECT_TRUE(call("change_pin", json::array({1, 2})).resolved);
}

TEST_F(DispatchTest, TextRepliesAreJsonStrings) {
  Answer pin = call("change_pin");
  ASSERT_TRUE(pin.resolved);
  // The reply is six characters: four digits plus the two quotes of the JSON string.
  ASSERT_EQ(pin.resolved->size(), 6u) << *pin.resolved;
  EXPECT_EQ(json::parse(*pin.resolved).get<std::string>(), state_copy().settings.pin);
}

TEST_F(DispatchTest, TaskCommandsReturnBeforeTheyAnswer) {
  std::vector<std::function<void()>> parked;
  // Parked tasks do not run, so handled true with times 0 proves each call returned before
  // answering.
  services_.run_task = [&](std::function<void()> task) { parked.push_back(std::move(task)); };
  for (const char* name : {"new_doc", "new_doc", "choose_doc", "check_update", "install_update"}) {
    auto [handled, answer] = call_raw(name, json::object());
    EXPECT_TRUE(handled) << name;
    EXPECT_EQ(answer.times, 0) << name;
  }
  // Each call gets a task of its own, even when the same command is called twice.
  EXPECT_EQ(parked.size(), 5u);      // two calls of one command are two tasks
  for (auto& task : parked) task();  // without dialogs or updater each answers with a text
}

}  // namespace
}  // namespace bw_test
