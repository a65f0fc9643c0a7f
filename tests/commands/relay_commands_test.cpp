/*
 * Tests the relay commands. relay_info and outbox_info read the mailbox details and the unposted
 * outbox, outbox_posted marks outbox entries by uid, and deliver_remote takes notes and messages
 * fetched over the internet. Messages land as files in the box folder that for_claude() names,
 * counted by files_for_claude. Notes go into the inbox with a log line. The failure tests check
 * that a bad argument or an unwritable folder stops the whole call, so a retry delivers each note
 * once.
 */
#include "commands/relay_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "command_fixture.h"
#include "core/json_read.h"

namespace bw_test {
namespace {

using nlohmann::json;

class RelayCommandsTest : public CommandTest {
 protected:
  fs::path for_claude() const { return home_ / "Documents" / "Brindlewick Box" / "For Claude"; }
  // Returns 0 when the folder does not exist yet.
  std::size_t files_for_claude() const {
    if (!fs::is_directory(for_claude())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(for_claude()), fs::directory_iterator()));
  }
};

// A fixed timestamp and one checked item keep the expected JSON exact. Only uid bb gets the claude
// flag.
bw::OutNote out_note(const std::string& uid, bool posted) {
  bw::OutNote out;
  out.uid = uid;
  out.ts = 1700000100;
  out.note = text_note("t " + uid, "x");
  out.note.items = {{"a", true}};
  out.claude = uid == "bb";
  out.posted = posted;
  return out;
}

TEST_F(RelayCommandsTest, RelayInfoNamesTheInboxMailboxAndOutboxInfoTheOther) {
  with_state([](bw::AppState& s) {
    s.outbox = {out_note("aa", false), out_note("zz", true), out_note("bb", false)};
  });
  // The box and key come from the fixture's state; relay_info names the inbox mailbox.
  EXPECT_EQ(call("relay_info").resolved,
            R"({"box":"0123456789abcdef0123456789abcdef",)"
            R"("key":"S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U="})");
  // outbox_info gives the other box, the same key, and only unposted entries in outbox order, so
  // zz is left out.
  EXPECT_EQ(call("outbox_info").resolved,
            R"({"box":"fedcba9876543210fedcba9876543210",)"
            R"("key":"S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U=","items":[)"
            R"({"uid":"aa","ts":1700000100,"note":{"title":"t aa","kind":"text","text":"x",)"
            R"("items":[{"t":"a","done":true}]},"claude":false,"posted":false},)"
            R"({"uid":"bb","ts":1700000100,"note":{"title":"t bb","kind":"text","text":"x",)"
            R"("items":[{"t":"a","done":true}]},"claude":true,"posted":false}]})");
  with_state([](bw::AppState& s) { s.outbox = {out_note("zz", true)}; });
  EXPECT_EQ(json::parse(*call("outbox_info").resolved)["items"], json::array());
  // Both reads leave the disk untouched.
  EXPECT_FALSE(saved());
}

TEST_F(RelayCommandsTest, OutboxPostedMarksExactUidsAndAlwaysSaves) {
  with_state([](bw::AppState& s) {
    s.outbox = {out_note("aa", false), out_note("AB", false), out_note("aa", false),
                out_note("cc", true)};
  });
  // uids must match exactly: ab misses AB, both aa entries are marked, cc stays marked, and
  // "nothing" matches no entry and is ignored.
  EXPECT_EQ(call("outbox_posted", {{"uids", {"aa", "ab", "cc", "nothing"}}}).resolved, "null");
  const bw::AppState after = state_copy();
  EXPECT_TRUE(after.outbox[0].posted);
  EXPECT_FALSE(after.outbox[1].posted);  // letter case differs
  EXPECT_TRUE(after.outbox[2].posted);   // a shared uid marks both
  EXPECT_TRUE(after.outbox[3].posted);
  auto saved_outbox = bw::deserialize_out_notes(data_file("outbox.json"));
  ASSERT_TRUE(saved_outbox.ok());
  EXPECT_EQ(*saved_outbox, after.outbox);

  // settings.json is removed first to show that an empty uid list still saves.
  fs::remove(data_dir_ / "settings.json");
  EXPECT_EQ(call("outbox_posted", {{"uids", json::array()}}).resolved, "null");
  EXPECT_TRUE(saved());
}

TEST_F(RelayCommandsTest, DeliverRemoteWithNothingCountsZeroAndSavesNothing) {
  // Empty notes with claude set to null reply 0 and change nothing.
  EXPECT_EQ(call("deliver_remote", {{"notes", json::array()}, {"claude", nullptr}}).resolved, "0");
  EXPECT_TRUE(state_copy().inbox.empty());
  EXPECT_TRUE(state_copy().log.empty());
  EXPECT_FALSE(saved());
  // The message folder is made even though nothing is written to it.
  EXPECT_TRUE(fs::is_directory(for_claude()));
}

TEST_F(RelayCommandsTest, DeliverRemoteTakesNotesOverTheInternet) {
  // Notes come as objects or as positional arrays of title, kind, text and items. An item without
  // done gets false.
  json notes = json::array({{{"title", "a"}, {"text", "first"}},
                            json::array({"b", "list", "", json::array({{{"t", "milk"}}})})});
  EXPECT_EQ(call("deliver_remote", {{"notes", notes}}).resolved, "2");
  const bw::AppState after = state_copy();
  ASSERT_EQ(after.inbox.size(), 2u);
  EXPECT_EQ(after.inbox[0].via, "internet");
  EXPECT_EQ(after.inbox[1].note.items, (std::vector<bw::Item>{{"milk", false}}));
  ASSERT_EQ(after.log.size(), 1u);
  EXPECT_EQ(after.log[0].status, "inbox");
}

TEST_F(RelayCommandsTest, DeliverRemoteCountsOnlyMessagesWritten) {
  json claude = json::array({{{"id", "m1"}, {"text", "hello"}, {"at", 1700000000000}},
                             {{"id", "m2"}, {"text", "  \n "}, {"at", 1700000000000}},
                             {{"id", "m3"}, {"text", "again"}, {"at", 1700000000000}}});
  json notes = json::array({{{"title", "a"}, {"text", "first"}}});
  // The reply 3 counts one note and two messages: m2 is only whitespace, so no file is written for
  // it.
  EXPECT_EQ(call("deliver_remote", {{"notes", notes}, {"claude", claude}}).resolved, "3");
  EXPECT_EQ(files_for_claude(), 2u);
  const bw::AppState after = state_copy();
  ASSERT_EQ(after.log.size(), 2u);
  // Newest first: the notes' line came first, the line for Claude after it.
  EXPECT_EQ(after.log[0].status, "claude");
  EXPECT_EQ(after.log[0].n, 2u);
  EXPECT_EQ(after.log[0].msg, "2 messages for Claude (over the internet)");
  EXPECT_EQ(after.log[1].status, "inbox");
  EXPECT_TRUE(saved());

  // The same item again: the messages are already there, so only the one new is written.
  claude.push_back({{"id", "m4"}, {"text", "new"}, {"at", 1700000000000}});
  // m1 to m3 are found already written, so only m4 counts, and the log line uses the singular.
  EXPECT_EQ(call("deliver_remote", {{"notes", json::array()}, {"claude", claude}}).resolved, "1");
  EXPECT_EQ(state_copy().log[0].msg, "1 message for Claude (over the internet)");
}

TEST_F(RelayCommandsTest, BadArgumentsKeepMessagesAndNotesOut) {
  json claude = json::array({{{"id", "m1"}, {"text", "hello"}, {"at", 0}}});
  // Missing notes, null notes, and a second message with numeric text each reject the whole call,
  // so even the valid first message is not written.
  for (const json& args : {json{{"claude", claude}}, json{{"notes", nullptr}, {"claude", claude}},
                           json{{"notes", json::array({{{"title", "a"}}})},
                                {"claude", json::array({claude[0], {{"text", 5}}})}}}) {
    EXPECT_TRUE(call("deliver_remote", args).rejected) << args.dump();
  }
  EXPECT_EQ(files_for_claude(), 0u);
  EXPECT_TRUE(state_copy().inbox.empty());
  EXPECT_FALSE(saved());
}

// When a message cannot be saved the call fails before any note is taken, so the page keeps the
// relay item and its retry takes each note once.
TEST_F(RelayCommandsTest, UnsavedMessageStopsTheNotesUntilTheRetry) {
  // A file at the folder's path makes writing the message fail.
  write_file(for_claude(), "a file where the folder should be");
  json args = {{"notes", json::array({{{"title", "a"}, {"text", "first"}}})},
               {"claude", json::array({{{"id", "m1"}, {"text", "hello"}, {"at", 0}}})}};
  EXPECT_EQ(call("deliver_remote", args).rejected,
            "Couldn't save the messages for Claude on the PC - try again");
  EXPECT_TRUE(state_copy().inbox.empty());
  EXPECT_TRUE(state_copy().log.empty());
  EXPECT_FALSE(saved());

  fs::remove(for_claude());
  // Once the path is free, the same call gives 2, one note and one message, and the inbox holds
  // the note only once.
  EXPECT_EQ(call("deliver_remote", args).resolved, "2");
  EXPECT_EQ(state_copy().inbox.size(), 1u);
  EXPECT_EQ(files_for_claude(), 1u);
}

}  // namespace
}  // namespace bw_test
