// Start-up drops the batch of a delivery that never reached inbox.json, and no other.
#include "notes/unanswered_batch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/data_files.h"
#include "intake_fixture.h"
#include "support/diag_log_folder.h"

namespace bw {
namespace {

class UnansweredBatchTest : public testing::StateTest {};

// Copies each entry's note and id in order, so notes and ids line up; the heading time is fixed.
Batch batch_of(const std::vector<InNote>& entries) {
  Batch batch{"Tue 2 Jan 2024, 09:00", {}, {}};
  for (const InNote& e : entries) {
    batch.notes.push_back(e.note);
    batch.ids.push_back(e.id);
  }
  return batch;
}

// Only the last batch can be dropped, and only when it has ids and none of them has an inbox entry
// holding the same note. An id whose entry holds another note counts as missing. Older batches
// stay even when their ids are missing.
TEST_F(UnansweredBatchTest, OnlyTheBatchOfAnUnansweredDeliveryIsDropped) {
  const InNote one = entry(1), two = entry(2), three = entry(3);
  InNote other_note_on_id_3 = entry(3);
  other_note_on_id_3.note.text = "a later note given the id of a deleted one";
  Batch all_entries_deleted = batch_of({two, three});
  // Cleared ids stand for a batch whose entries the user deleted: it keeps its notes but names no
  // entry.
  all_entries_deleted.ids.clear();
  Batch one_entry_deleted = batch_of({two, three});
  // Id 2 is taken out of the ids; id 3 still has its inbox entry.
  one_entry_deleted.ids = {3};
  struct Case {
    std::string label;
    std::vector<InNote> inbox;
    std::vector<Batch> pending;
    bool dropped;  // the last batch
  };
  const std::vector<Case> cases = {
      {"a delivery cut short before inbox.json", {one}, {batch_of({two, three})}, true},
      {"one cut short behind older batches",
       {one},
       {batch_of({one}), batch_of({two, three})},
       true},
      {"its id taken by a deleted entry's later note",
       {one, other_note_on_id_3},
       {batch_of({three})},
       true},
      {"a delivery saved whole", {one, two, three}, {batch_of({two, three})}, false},
      {"added with ADD", {one, two, three}, {batch_of({one, three})}, false},
      {"every entry deleted by the user", {one}, {all_entries_deleted}, false},
      {"one entry deleted by the user", {one, three}, {one_entry_deleted}, false},
      {"not the last batch", {one}, {batch_of({two}), batch_of({one})}, false},
      {"nothing waits", {one}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AppState state;
    state.inbox = c.inbox;
    state.pending = c.pending;
    // Runs on a plain AppState with no lock; only pending may change, and the inbox must come back
    // exactly as given.
    drop_unanswered_delivery(state);
    std::vector<Batch> expected = c.pending;
    if (c.dropped) expected.pop_back();
    EXPECT_EQ(state.pending, expected);
    EXPECT_EQ(state.inbox, c.inbox);
  }
}

// A dropped batch leaves exactly one diagnostic line, giving its heading time and note count.
TEST_F(UnansweredBatchTest, TheDropIsInTheDiagnosticLog) {
  bw_test::DiagLogFolder diag(dir_ / "app");
  AppState state;
  state.inbox = {entry(1)};
  state.pending = {batch_of({entry(7), entry(8)})};
  drop_unanswered_delivery(state);
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(diag.lines_with("unanswered delivery: the batch of Tue 2 Jan 2024, 09:00 (2 notes) has "
                            "no entry in inbox.json")
                .size(),
            1u);
}

// Start-up drops only with an inbox read from inbox.json: without it every batch would look
// unanswered.
TEST_F(UnansweredBatchTest, AnInboxFileThatIsMissingOrDoesNotReadGivesNothing) {
  // A missing file and a cut-off JSON array both read as no value, while an empty array reads as
  // an empty list, so start-up can tell an empty inbox from an unreadable one.
  EXPECT_FALSE(read_list<InNote>(data_dir_, "inbox.json").has_value());
  { std::ofstream(data_dir_ / "inbox.json") << "[{\"id\": 1,"; }
  EXPECT_FALSE(read_list<InNote>(data_dir_, "inbox.json").has_value());
  { std::ofstream(data_dir_ / "inbox.json") << "[]"; }
  const auto read = read_list<InNote>(data_dir_, "inbox.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

}  // namespace
}  // namespace bw
