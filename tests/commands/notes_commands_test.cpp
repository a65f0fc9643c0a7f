/*
 * Tests the note commands end to end through the fixture. It covers opening the document and the
 * box folder with the stub opener, pin changes, retrying waiting batches, adding and deleting
 * inbox notes, and the auto-add and autostart switches. Each test seeds the state with with_state,
 * calls the command, then checks the recorded answer, a copy of the state and the data files;
 * saved() tells whether the command wrote anything. choose_new_document makes a real document so
 * the add paths have something to write into.
 */
#include "commands/notes_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "command_fixture.h"
#include "core/json_read.h"
#include "document/new_doc.h"

namespace bw_test {
namespace {

using nlohmann::json;

class NotesCommandsTest : public CommandTest {
 protected:
  // A real, free Word document chosen in the settings.
  fs::path choose_new_document(const std::string& name = "Notes.docx") {
    const fs::path doc = root_ / "docs" / name;
    fs::create_directories(doc.parent_path());
    EXPECT_TRUE(bw::write_new_document(doc, false).ok());
    with_state([&](bw::AppState& s) { s.settings.doc = doc.string(); });
    return doc;
  }
  std::vector<bw::LogLine> saved_log() {
    // log.json is parsed back. On a parse failure an empty list comes back, so the comparison that
    // follows fails instead of reading a bad result.
    auto lines = bw::deserialize_log_lines(data_file("log.json"));
    EXPECT_TRUE(lines.ok());
    return lines.ok() ? *lines : std::vector<bw::LogLine>{};
  }
};

TEST_F(NotesCommandsTest, OpenDocHandsTheDocumentToTheOpenerAsOneArgument) {
  // With no document set, the opener must not start at all.
  Answer none = call("open_doc");
  EXPECT_EQ(none.rejected, "No document chosen yet");

  // The quotes, $(), semicolon and backticks in this name only stay inert if the path reaches the
  // opener as a single argument without a shell. The pwned checks look in both the working folder
  // and root_.
  const std::string doc = (root_ / "it's \"$(touch pwned)\"; rm -rf x `id`.docx").string();
  with_state([&](bw::AppState& s) { s.settings.doc = doc; });
  EXPECT_EQ(call("open_doc").resolved, "null");

  // Only the second call started the opener, with the path as it stands.
  EXPECT_EQ(wait_for_opener_calls(1), (std::vector<std::vector<std::string>>{{doc}}));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(saved());
}

TEST_F(NotesCommandsTest, OpenerThatCannotStartGivesTheSystemText) {
  // With the opener gone, starting it fails, and both commands reject with the system's error text
  // for ENOENT, which is 2.
  remove_opener();
  with_state([&](bw::AppState& s) { s.settings.doc = "/docs/a.docx"; });
  EXPECT_EQ(call("open_doc").rejected, "No such file or directory (os error 2)");
  EXPECT_EQ(call("open_box").rejected, "No such file or directory (os error 2)");
}

TEST_F(NotesCommandsTest, OpenBoxMakesTheBoxFoldersThenOpensIt) {
  const fs::path box = home_ / "Documents" / "Brindlewick Box";
  // The second round finds the folders already there, still holds exactly three entries, and runs
  // the opener again.
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(call("open_box").resolved, "null");
    for (const char* sub : {"To phone", "From Claude", "For Claude"}) {
      EXPECT_TRUE(fs::is_directory(box / sub)) << sub;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(box), {}), 3);
    // Opener calls add up, so round 2 waits for two calls in all.
    EXPECT_EQ(wait_for_opener_calls(round).size(), static_cast<size_t>(round));
  }
  for (const auto& args : opener_calls()) EXPECT_EQ(args, std::vector<std::string>{box.string()});
  EXPECT_FALSE(saved());
}

TEST_F(NotesCommandsTest, ChangePinRepliesAndSavesFourDigits) {
  Answer answer = call("change_pin");
  ASSERT_TRUE(answer.resolved);
  const std::string pin = json::parse(*answer.resolved);
  EXPECT_TRUE(std::regex_match(pin, std::regex("[0-9]{4}"))) << pin;
  EXPECT_EQ(state_copy().settings.pin, pin);
  auto settings = bw::deserialize_settings(data_file("settings.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->pin, pin);
}

TEST_F(NotesCommandsTest, RetryNowWithNothingWaitingOnlySaves) {
  EXPECT_EQ(call("retry_now").resolved, "null");  // also without a document
  // Nothing waiting gives no log line, but the state is still saved.
  EXPECT_TRUE(state_copy().log.empty());
  EXPECT_TRUE(saved());
}

TEST_F(NotesCommandsTest, RetryNowAppendsTheWaitingNotes) {
  const fs::path doc = choose_new_document();
  with_state([](bw::AppState& s) {
    s.inbox = {inbox_entry(1, "one"), inbox_entry(2, "two")};
    // The batch has three notes but only ids 1 and 2. The third note has no inbox entry, as for a
    // note whose entry was deleted.
    s.pending = {{"Mon 1 Jan 2024, 10:00",
                  {s.inbox[0].note, s.inbox[1].note, text_note("gone", "deleted note")},
                  {1, 2}}};
  });
  EXPECT_EQ(call("retry_now").resolved, "null");
  const bw::AppState after = state_copy();
  EXPECT_TRUE(after.pending.empty());
  // The entry is now marked as added into the document.
  EXPECT_NE(after.inbox[0].added, "");
  ASSERT_EQ(after.log.size(), 1u);
  EXPECT_EQ(after.log[0].n, 3u);  // notes, not ids
  EXPECT_EQ(after.log[0].status, "added");
  EXPECT_EQ(after.log[0].msg, "Waiting notes added to Notes.docx");
  EXPECT_EQ(saved_log(), after.log);
}

TEST_F(NotesCommandsTest, RetryNowWhileTheDocumentIsOpenKeepsTheNotesWaiting) {
  const fs::path doc = choose_new_document();
  // This lock file beside the document makes the command treat the document as open.
  write_file(doc.parent_path() / ".~lock.Notes.docx#", "someone");
  with_state([](bw::AppState& s) {
    s.inbox = {inbox_entry(1, "one")};
    s.pending = {{"Mon 1 Jan 2024, 10:00", {s.inbox[0].note}, {1}}};
  });
  const std::string before = read_file(doc);
  EXPECT_EQ(call("retry_now").rejected,
            "Notes.docx is open in Writer or Word - the notes go in when you close it");
  EXPECT_EQ(state_copy().pending.size(), 1u);
  EXPECT_TRUE(state_copy().log.empty());
  // The state is still saved with the batch kept, and the document stays byte for byte the same.
  EXPECT_TRUE(saved());
  EXPECT_EQ(read_file(doc), before);
}

TEST_F(NotesCommandsTest, AddNotesLogsOneLineWithTheNewNotesCounted) {
  struct Case {
    const char* what;
    bool with_document;
    std::vector<std::uint64_t> ids;
    std::uint64_t count;
    const char* status;
    const char* msg;
    std::size_t batches_left;
    std::size_t in_document;  // inbox entries marked as added afterwards
  };
  // In case one, 3 repeats and 99 is unknown, so entries 1, 2 and 3 are new (count 3), and with
  // the preset entry 4 that makes four marked. In case two, entry 4 is already in, so 0 are
  // counted. In case three there is no document and 4 is not new, so 2 notes wait in one batch. In
  // case four, an empty list with no document counts 0 and logs an empty document name after
  // "Added to ".
  const Case cases[] = {
      {"three new notes, ids repeated",
       true,
       {3, 1, 2, 3, 99},
       3,
       "added",
       "Added to Notes.docx",
       0,
       4},
      {"notes already in the document", true, {4}, 0, "added", "Added to Notes.docx", 0, 1},
      {"no document",
       false,
       {1, 2, 4},
       2,
       "waiting",
       "No document chosen on the PC yet - the notes are waiting there",
       1,
       1},
      {"empty list", false, {}, 0, "added", "Added to ", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh document and the same four inbox entries, with entry 4 already marked
    // as added.
    fs::remove_all(root_ / "docs");
    with_state([](bw::AppState& s) {
      s.settings.doc.clear();
      s.log.clear();
      s.pending.clear();
      s.inbox = {inbox_entry(1, "one"), inbox_entry(2, "two"), inbox_entry(3, "three"),
                 inbox_entry(4, "four", "Notes.docx - Mon 1 Jan, 10:00")};
    });
    if (c.with_document) choose_new_document();

    Answer answer = call("add_notes", {{"ids", c.ids}});
    // When the notes wait, the rejection text equals the log line's message.
    if (std::string(c.status) == "added") {
      EXPECT_EQ(answer.resolved, "null");
    } else {
      EXPECT_EQ(answer.rejected, c.msg);
    }
    const bw::AppState after = state_copy();
    ASSERT_EQ(after.log.size(), 1u);
    EXPECT_EQ(after.log[0].n, c.count);
    EXPECT_EQ(after.log[0].status, c.status);
    EXPECT_EQ(after.log[0].msg, c.msg);
    EXPECT_EQ(after.pending.size(), c.batches_left);
    EXPECT_EQ(std::count_if(after.inbox.begin(), after.inbox.end(),
                            [](const bw::InNote& e) { return !e.added.empty(); }),
              static_cast<std::ptrdiff_t>(c.in_document));
    EXPECT_EQ(saved_log(), after.log);
  }
}

TEST_F(NotesCommandsTest, DeleteNotesKeepsQueuedTextsInTheirBatch) {
  with_state([](bw::AppState& s) {
    s.inbox = {inbox_entry(1, "one"), inbox_entry(2, "two"), inbox_entry(3, "three")};
    s.pending = {{"Mon 1 Jan 2024, 10:00", {s.inbox[0].note, s.inbox[1].note}, {1, 2}}};
  });
  // 7 matches no entry and is ignored.
  EXPECT_EQ(call("delete_notes", {{"ids", {2, 7}}}).resolved, "null");
  const bw::AppState after = state_copy();
  ASSERT_EQ(after.inbox.size(), 2u);
  EXPECT_EQ(after.inbox[0].id, 1u);
  EXPECT_EQ(after.inbox[1].id, 3u);
  ASSERT_EQ(after.pending.size(), 1u);
  EXPECT_EQ(after.pending[0].ids, std::vector<std::uint64_t>{1});
  // The batch loses id 2 but keeps both note texts, which still go into the document.
  EXPECT_EQ(after.pending[0].notes.size(), 2u);
  EXPECT_TRUE(after.log.empty());
  EXPECT_TRUE(saved());
  // The state report counts the batch's notes, two, not its one remaining id.
  EXPECT_EQ(json::parse(*call("state").resolved)["pending"], 2);
}

TEST_F(NotesCommandsTest, DeleteNotesMatchingNothingStillSaves) {
  with_state([](bw::AppState& s) { s.inbox = {inbox_entry(1, "one")}; });
  EXPECT_EQ(call("delete_notes", {{"ids", json::array()}}).resolved, "null");
  EXPECT_EQ(state_copy().inbox.size(), 1u);
  EXPECT_TRUE(saved());
}

TEST_F(NotesCommandsTest, SetAutoAddSavesTheSwitchOnly) {
  with_state([](bw::AppState& s) { s.inbox = {inbox_entry(1, "one")}; });
  EXPECT_EQ(call("set_auto_add", {{"on", true}}).resolved, "null");
  const bw::AppState after = state_copy();
  EXPECT_TRUE(after.settings.auto_add);
  // Turning auto-add on does not move notes already in the inbox into a batch.
  EXPECT_TRUE(after.pending.empty());  // notes already in the inbox stay there
  auto settings = bw::deserialize_settings(data_file("settings.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_TRUE(settings->auto_add);
}

TEST_F(NotesCommandsTest, SetAutostartWritesTheEntryBeforeTheSetting) {
  // The entry is looked for under root_/config, where the fixture's environment sends the config
  // folder.
  const fs::path entry = root_ / "config" / "autostart" / "com.vantle.brindlewick.pc.desktop";
  EXPECT_EQ(call("set_autostart", {{"on", true}}).resolved, "null");
  // The entry is written first; only after that is the setting changed and saved.
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(state_copy().settings.autostart);
  EXPECT_TRUE(saved());

  EXPECT_EQ(call("set_autostart", {{"on", false}}).resolved, "null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(state_copy().settings.autostart);
}

TEST_F(NotesCommandsTest, SetAutostartFailureLeavesTheSettingAlone) {
  // On: the autostart folder is a file, so no entry can be written.
  write_file(root_ / "config" / "autostart", "in the way");
  EXPECT_EQ(call("set_autostart", {{"on", true}}).rejected,
            "Windows didn't accept the start-up entry");
  EXPECT_FALSE(state_copy().settings.autostart);
  EXPECT_FALSE(saved());

  // Off: an entry that cannot be removed is reported, and the switch stays on.
  fs::remove(root_ / "config" / "autostart");
  // A directory with a child at the entry's path cannot be removed as a file, which gives EISDIR,
  // 21.
  fs::create_directories(root_ / "config" / "autostart" / "com.vantle.brindlewick.pc.desktop" /
                         "x");
  with_state([](bw::AppState& s) { s.settings.autostart = true; });
  EXPECT_EQ(call("set_autostart", {{"on", false}}).rejected, "Is a directory (os error 21)");
  // After a failed removal, the setting keeps its old value and nothing is saved.
  EXPECT_TRUE(state_copy().settings.autostart);
  EXPECT_FALSE(saved());
}

}  // namespace
}  // namespace bw_test
