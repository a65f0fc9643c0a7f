/*
 * Tests the intake of notes from the phone. take_incoming_notes numbers the new inbox entries,
 * then leaves them in the inbox, queues them as a pending batch when auto-add has no document, or
 * writes them into the document. add_inbox_notes, append_to_document and set_document act on the
 * same shared state. Most tests set up the inbox, pending batches and settings under lock_state in
 * a block of their own, so that lock is released before the function under test runs. The test
 * then locks again to check the inbox, the pending list, the log and the files in the data folder.
 */
#include "notes/intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/data_files.h"
#include "core/time_text.h"
#include "document/append.h"
#include "intake_fixture.h"

namespace bw {
namespace {

using testing::StateTest;

// The expected text of the reply, the log line and the add_inbox_notes error whenever notes must
// be written but settings.doc is empty.
const std::string NO_DOCUMENT = "No document chosen on the PC yet - the notes are waiting there";

// Builds a note of kind "text" with an empty last field, so two calls with the same title and text
// compare equal to the note the code under test stores.
Note text_note(const std::string& title, const std::string& text) {
  return Note{title, "text", text, {}};
}

// Gives the inbox ids in stored order, so one assertion checks both the numbering and that new
// entries follow the old ones.
std::vector<std::uint64_t> ids_of(const std::vector<InNote>& inbox) {
  std::vector<std::uint64_t> ids;
  for (const InNote& e : inbox) ids.push_back(e.id);
  return ids;
}

class IntakeTest : public StateTest {};

TEST_F(IntakeTest, NewIdsFollowTheHighestAndShareOneClockReading) {
  {
    auto state = lock_state();
    // Ids 3, 7, 5 are out of order: new ids start above the highest id (7), not the last one (5),
    // which gives 8, 9 and 10.
    state->inbox = {entry(3), entry(7), entry(5)};
  }
  // The two clock readings bracket the call, so the stamp must fall between them in whatever
  // second it was taken.
  const auto before = std::chrono::system_clock::now();
  (void)take_incoming_notes({text_note("a", "1"), text_note("b", "2"), text_note("c", "3")},
                            "wifi");
  const auto after = std::chrono::system_clock::now();

  auto state = lock_state();
  ASSERT_EQ(ids_of(state->inbox), (std::vector<std::uint64_t>{3, 7, 5, 8, 9, 10}));
  // Index 3 is the first new entry, right after the three set up above.
  const InNote& first = state->inbox[3];
  EXPECT_GE(first.ts, unix_seconds(before));
  EXPECT_LE(first.ts, unix_seconds(after));
  // received is the short text of the same instant as ts, rebuilt here from the whole seconds held
  // in ts.
  EXPECT_EQ(first.received, short_time_text(std::chrono::system_clock::from_time_t(first.ts)));
  // Every entry from one call carries the same ts and received text; separate clock readings per
  // note could differ across a second boundary.
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(state->inbox[i].ts, first.ts);
    EXPECT_EQ(state->inbox[i].received, first.received);
    EXPECT_EQ(state->inbox[i].via, "wifi");
    EXPECT_EQ(state->inbox[i].added, "");
  }
  // The note itself is stored in its entry unchanged.
  EXPECT_EQ(state->inbox[4].note, text_note("b", "2"));
}

// With no entries at all the first id is 1, and the second call counts on from the first.
TEST_F(IntakeTest, FirstIdOfAnEmptyInboxIsOne) {
  (void)take_incoming_notes({text_note("a", "1")}, "wifi");
  (void)take_incoming_notes({text_note("b", "2")}, "wifi");
  auto state = lock_state();
  EXPECT_EQ(ids_of(state->inbox), (std::vector<std::uint64_t>{1, 2}));
}

// first_new is one above the highest id found in the inbox or in any waiting batch: for inbox {12}
// with batches {4} and {7, 3} it is 13, and for an empty inbox with batch {4} it is 5.
TEST_F(IntakeTest, NewIdsStayAboveEveryWaitingBatch) {
  struct Case {
    std::vector<std::uint64_t> inbox;
    std::vector<std::vector<std::uint64_t>> batches;
    std::uint64_t first_new;
  };
  // Batches whose entries never reached inbox.json keep their ids to themselves.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {{8, 9}}, 10},
      {{}, {{4}}, 5},
      {{12}, {{4}, {7, 3}}, 13},
      {{2}, {{}, {5}}, 6},
  };
  for (const Case& c : cases) {
    {
      auto state = lock_state();
      state->inbox.clear();
      state->pending.clear();
      for (std::uint64_t id : c.inbox) state->inbox.push_back(entry(id));
      for (const auto& ids : c.batches) {
        Batch batch{"Mon 1 Jan 2024, 10:00", {}, ids};
        // The batch's notes are the ones entry(id) would give, in the same order as its ids.
        for (std::uint64_t id : ids) batch.notes.push_back(entry(id).note);
        state->pending.push_back(batch);
      }
    }
    (void)take_incoming_notes({text_note("a", "1"), text_note("b", "2")}, "wifi");
    auto state = lock_state();
    ASSERT_EQ(state->inbox.size(), c.inbox.size() + 2);
    // The first new entry sits right after the preset ones, at index c.inbox.size().
    EXPECT_EQ(state->inbox[c.inbox.size()].id, c.first_new) << c.first_new;
    EXPECT_EQ(state->inbox[c.inbox.size() + 1].id, c.first_new + 1) << c.first_new;
  }
}

// The waiting batch holds id 2, which has no inbox entry, so the new note must get 3; if it reused
// 2, writing the old batch would mark the new note as added.
TEST_F(IntakeTest, ANoteAfterABatchWithoutInboxEntriesGoesInWithABatchOfItsOwn) {
  const auto document = make_document("Phone notes.docx");
  {
    auto state = lock_state();
    state->settings.doc = document.string();
    // Entry 1 already carries an added text, so it counts as already in the document.
    state->inbox = {entry(1, "Phone notes.docx - Mon 1 Jan, 10:00")};
    state->pending.push_back(Batch{"Mon 1 Jan 2024, 10:00", {entry(2).note}, {2}});
  }
  (void)take_incoming_notes({text_note("new one", "fresh")}, "wifi");
  auto state = lock_state();
  ASSERT_EQ(state->inbox.size(), 2u);
  const std::uint64_t id = state->inbox[1].id;
  EXPECT_EQ(id, 3u);

  // Writing the old batch does not mark the new note: it goes in with its own batch.
  ASSERT_TRUE(append_to_document(*state).ok());
  EXPECT_TRUE(state->pending.empty());
  EXPECT_EQ(state->inbox[1].added, "");
  // add_inbox_notes writes the selected new entry at once; pending stays empty because the write
  // succeeds.
  ASSERT_TRUE(add_inbox_notes(*state, {id}).ok());
  EXPECT_TRUE(state->pending.empty());
  EXPECT_NE(state->inbox[1].added, "");
  EXPECT_NE(word_text(document).find("fresh"), std::string::npos);
}

// With auto_add off, each call logs one inbox line with the note count and queues nothing, and the
// reply still names the document. Only a via of exactly "internet" adds the suffix to the log
// message; "Internet" does not.
TEST_F(IntakeTest, AutoAddOffKeepsNotesInTheInbox) {
  struct Case {
    std::string via;
    std::string log_message;
  };
  const std::vector<Case> cases = {
      {"wifi", "In the Inbox - ADD puts them in the document"},
      {"internet", "In the Inbox (over the internet) - ADD puts them in the document"},
      {"Internet", "In the Inbox - ADD puts them in the document"},
  };
  for (const Case& c : cases) {
    {
      auto state = lock_state();
      // Only the file name of settings.doc appears in the reply.
      state->settings.doc = (dir_ / "Notes.docx").string();
      state->log.clear();
    }
    const NotesReply reply =
        take_incoming_notes({text_note("a", "1"), text_note("b", "2")}, c.via).value();
    EXPECT_EQ(reply, (NotesReply{true, false, "Sent - in the Inbox on TESTPC", "Notes.docx"}))
        << c.via;

    auto state = lock_state();
    ASSERT_EQ(state->log.size(), 1u);
    EXPECT_EQ(state->log[0].n, 2u);
    EXPECT_EQ(state->log[0].status, "inbox");
    EXPECT_EQ(state->log[0].msg, c.log_message);
    EXPECT_TRUE(state->pending.empty());
    EXPECT_EQ(state->inbox.back().via, c.via);
  }
  EXPECT_TRUE(saved());
}

// Auto-add with an empty settings.doc keeps both notes as one pending batch with ids 1 and 2. The
// reply has its second flag set and carries the NO_DOCUMENT text, and the log line has status
// "waiting".
TEST_F(IntakeTest, AutoAddWithoutADocumentQueuesTheNotes) {
  {
    auto state = lock_state();
    state->settings.auto_add = true;
  }
  const NotesReply reply =
      take_incoming_notes({text_note("a", "1"), text_note("b", "2")}, "internet").value();
  EXPECT_EQ(reply, (NotesReply{true, true, NO_DOCUMENT, ""}));

  auto state = lock_state();
  ASSERT_EQ(state->log.size(), 1u);
  EXPECT_EQ(state->log[0].status, "waiting");
  EXPECT_EQ(state->log[0].msg, NO_DOCUMENT);
  EXPECT_EQ(state->log[0].n, 2u);
  ASSERT_EQ(state->pending.size(), 1u);
  EXPECT_EQ(state->pending[0].ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(state->pending[0].notes, (std::vector<Note>{text_note("a", "1"), text_note("b", "2")}));
  // Saved before the lock was let go: a restart finds the notes waiting.
  EXPECT_EQ(load_list<Batch>(data_dir_, "pending.json"), state->pending);
  EXPECT_EQ(load_list<InNote>(data_dir_, "inbox.json"), state->inbox);
}

// On a successful auto-add the reply names only the file, while the log adds the via suffix. The
// entry's added text starts with the file name.
TEST_F(IntakeTest, AutoAddWritesTheNotesIntoTheDocument) {
  const auto document = make_document("Phone notes.docx");
  {
    auto state = lock_state();
    state->settings.auto_add = true;
    state->settings.doc = document.string();
  }
  const NotesReply reply =
      take_incoming_notes({text_note("Shopping", "milk & bread")}, "internet").value();
  // The phone never sees the "(over the internet)" suffix; the log list does.
  EXPECT_EQ(reply,
            (NotesReply{true, false, "Added to Phone notes.docx on TESTPC", "Phone notes.docx"}));

  auto state = lock_state();
  ASSERT_EQ(state->log.size(), 1u);
  EXPECT_EQ(state->log[0].status, "added");
  EXPECT_EQ(state->log[0].msg, "Added to Phone notes.docx (over the internet)");
  EXPECT_TRUE(state->pending.empty());
  EXPECT_TRUE(state->inbox[0].added.starts_with("Phone notes.docx - "));
  // The note's & shows up escaped as &amp; in the document's text.
  EXPECT_NE(word_text(document).find("milk &amp; bread"), std::string::npos);
  EXPECT_EQ(load_list<InNote>(data_dir_, "inbox.json"), state->inbox);
}

// Only the selected entries that are neither queued nor added go into one new batch at the end of
// pending, in inbox order. Asking for any new or queued entry makes the call try to write every
// waiting batch, which fails with no document. Asking for nothing, or only for added entries,
// succeeds and leaves the queue as it was.
TEST_F(IntakeTest, AddInboxNotesSelectsNewEntriesInInboxOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> ids;
    std::vector<std::vector<std::uint64_t>> pending_after;  // ids of each waiting batch
    bool ok;
  };
  // Inbox: 2 (queued), 4 (new), 5 (in the document), 9 (new). No document: any append fails.
  const std::vector<Case> cases = {
      {"inbox order, not the order asked", {9, 4}, {{2}, {4, 9}}, false},
      {"repeats and unknown ids ignored", {4, 4, 77, 9}, {{2}, {4, 9}}, false},
      {"queued and added ones left out", {2, 5, 4}, {{2}, {4}}, false},
      {"all queued: retries the queue", {2}, {{2}}, false},
      {"all in the document: nothing at all", {5}, {{2}}, true},
      {"nothing asked", {}, {{2}}, true},
  };
  for (const Case& c : cases) {
    auto state = lock_state();
    // The lock is held for the whole case, because add_inbox_notes takes the state as a parameter.
    state->inbox = {entry(2), entry(4), entry(5, "Notes.docx - Mon 1 Jan, 10:00"), entry(9)};
    state->pending = {Batch{"earlier", {entry(2).note}, {2}}};
    const auto before = std::chrono::system_clock::now();
    const Status added = add_inbox_notes(*state, c.ids);
    const auto after = std::chrono::system_clock::now();

    EXPECT_EQ(added.ok(), c.ok) << c.what;
    if (!added.ok()) {
      EXPECT_EQ(added.error(), NO_DOCUMENT) << c.what;
    }
    std::vector<std::vector<std::uint64_t>> pending_ids;
    for (const Batch& b : state->pending) pending_ids.push_back(b.ids);
    EXPECT_EQ(pending_ids, c.pending_after) << c.what;
    // A second batch exists only when new entries were selected.
    if (state->pending.size() == 2) {
      const Batch& made = state->pending[1];
      // The batch's when is the heading text of the moment of the call; either reading may match
      // if that text changed between the two readings.
      EXPECT_TRUE(made.when == heading_time_text(before) || made.when == heading_time_text(after))
          << made.when;
      ASSERT_EQ(made.notes.size(), made.ids.size());
      for (std::size_t i = 0; i < made.ids.size(); ++i) {
        // Each note in the new batch matches the inbox entry whose id sits at the same position.
        EXPECT_EQ(made.notes[i], entry(made.ids[i]).note) << c.what;
      }
    }
  }
}

// set_document stores the path in memory and in the settings on disk, then writes every waiting
// batch. pending ends up empty both in memory and in pending.json.
TEST_F(IntakeTest, SetDocumentStoresThePathAndWritesWaitingBatches) {
  const auto document = make_document("Phone notes.docx");
  {
    auto state = lock_state();
    state->inbox = {entry(1), entry(2)};
    state->pending = {Batch{"Mon 1 Jan 2024, 10:00", {entry(1).note}, {1}},
                      Batch{"Mon 1 Jan 2024, 10:05", {entry(2).note}, {2}}};
  }
  ASSERT_TRUE(set_document(document.string()).ok());

  auto state = lock_state();
  EXPECT_EQ(state->settings.doc, document.string());
  EXPECT_TRUE(state->pending.empty());
  const std::string text = word_text(document);
  // "text 1" comes before "text 2", so the batches went in oldest first.
  EXPECT_LT(text.find("text 1"), text.find("text 2"));
  EXPECT_NE(text.find("text 2"), std::string::npos);
  EXPECT_EQ(load_settings(data_dir_).doc, document.string());
  EXPECT_TRUE(load_list<Batch>(data_dir_, "pending.json").empty());
}

// A path that cannot be written is still stored, and the call still succeeds. The batch keeps
// waiting and nothing is logged.
TEST_F(IntakeTest, SetDocumentThatCannotBeWrittenKeepsTheBatches) {
  // The trailing byte makes this a path that does not exist in dir_.
  const std::string missing = (dir_ / "gone.odt").string() + "\xFF";
  {
    auto state = lock_state();
    state->inbox = {entry(1)};
    state->pending = {Batch{"Mon 1 Jan 2024, 10:00", {entry(1).note}, {1}}};
  }
  ASSERT_TRUE(set_document(missing).ok());

  auto state = lock_state();
  // The stored path has its trailing byte replaced by the three bytes given here, and this
  // replaced form is also what is saved to disk.
  EXPECT_EQ(state->settings.doc, (dir_ / "gone.odt").string() + "\xEF\xBF\xBD");
  EXPECT_EQ(state->pending.size(), 1u);
  EXPECT_TRUE(state->log.empty());
  EXPECT_EQ(load_settings(data_dir_).doc, state->settings.doc);
  EXPECT_EQ(load_list<Batch>(data_dir_, "pending.json"), state->pending);
}

}  // namespace
}  // namespace bw
