/*
 * Tests the pass that writes waiting batches and redoes failed saves. retry_pending_once works on
 * a state the caller has already locked and reports idle, added or failed. retry_pending_loop runs
 * in its own thread, and the tests expect it to keep making passes until its stop token is set. A
 * successful write logs one line for all notes together. A failure before any batch goes in logs
 * nothing and writes no file, while a failure after some batches went in saves what changed.
 */
#include "notes/retry_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/data_files.h"
#include "intake_fixture.h"
#include "support/failing_file_system.h"

namespace bw {
namespace {

using bw_test::FailingCall;
using testing::StateTest;

class RetryWorkerTest : public StateTest {
 protected:
  // Batches of the given sizes over fresh inbox entries, ids counting from 1.
  static void queue_batches(AppState& state, const std::vector<std::size_t>& sizes) {
    std::uint64_t id = 1;
    for (std::size_t size : sizes) {
      Batch batch{"Mon 1 Jan 2024, 10:00", {}, {}};
      // The id advances with i, so the count carries on into the next batch: sizes {2, 3} give ids
      // {1, 2} and {3, 4, 5}.
      for (std::size_t i = 0; i < size; ++i, ++id) {
        state.inbox.push_back(entry(id));
        batch.notes.push_back(entry(id).note);
        batch.ids.push_back(id);
      }
      state.pending.push_back(std::move(batch));
    }
  }

  // Shows whether a pass wrote any data file at all.
  bool data_folder_empty() const { return std::filesystem::is_empty(data_dir_); }
};

// With no batch waiting, every pass returns idle, even with a missing document, and it neither
// logs nor saves.
TEST_F(RetryWorkerTest, EmptyQueueTouchesNothing) {
  auto state = lock_state();
  state->settings.doc = (dir_ / "missing.docx").string();
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(retry_pending_once(*state), RetryOutcome::idle);
  EXPECT_TRUE(state->log.empty());
  EXPECT_TRUE(data_folder_empty());
}

// Two batches go in on one pass with a single log line counting all five notes, and the inbox and
// pending files are saved to match.
TEST_F(RetryWorkerTest, WaitingBatchesGoInWithOneLogLine) {
  const auto document = make_document("Phone notes.docx");
  auto state = lock_state();
  state->settings.doc = document.string();
  queue_batches(*state, {2, 3});

  EXPECT_EQ(retry_pending_once(*state), RetryOutcome::added);
  ASSERT_EQ(state->log.size(), 1u);
  EXPECT_EQ(state->log[0].n, 5u);
  EXPECT_EQ(state->log[0].status, "added");
  EXPECT_EQ(state->log[0].msg, "Waiting notes added to Phone notes.docx");
  EXPECT_TRUE(state->pending.empty());
  for (const InNote& e : state->inbox) EXPECT_TRUE(e.added.starts_with("Phone notes.docx - "));
  EXPECT_NE(word_text(document).find("text 5"), std::string::npos);
  EXPECT_EQ(load_list<InNote>(data_dir_, "inbox.json"), state->inbox);
  EXPECT_TRUE(load_list<Batch>(data_dir_, "pending.json").empty());
}

// Both an empty path and a missing file make the pass fail before any batch is written. The batch
// stays, and nothing is logged or saved.
TEST_F(RetryWorkerTest, FailureBeforeAnyBatchIsSilentAndUnsaved) {
  const std::vector<std::string> documents = {"", (dir_ / "missing.docx").string()};
  for (const std::string& doc : documents) {
    auto state = lock_state();
    state->settings.doc = doc;
    // pending is cleared between cases so that only the batch queued for this case waits.
    state->pending.clear();
    queue_batches(*state, {1});
    EXPECT_EQ(retry_pending_once(*state), RetryOutcome::failed) << doc;
    EXPECT_EQ(state->pending.size(), 1u);
    EXPECT_TRUE(state->log.empty());
    EXPECT_TRUE(data_folder_empty());
  }
}

// Writes the first waiting batch the way the document append does, then fails on the next.
Status write_one_then_fail(AppState& state) {
  // Marks every inbox entry of the front batch with an added text, as a successful write would,
  // and then drops that batch.
  for (std::uint64_t id : state.pending.front().ids) {
    for (InNote& e : state.inbox) {
      if (e.id == id) e.added = "Phone notes.docx - Mon 1 Jan, 10:00";
    }
  }
  state.pending.erase(state.pending.begin());
  return fail("Couldn't add to Phone notes.docx: disk full - the notes are waiting on the PC");
}

// With batches {1, 2} and {3}, write_one_then_fail puts the first batch in and fails on the
// second.
TEST_F(RetryWorkerTest, FailureAfterAWrittenBatchSavesWhatWentIn) {
  auto state = lock_state();
  queue_batches(*state, {2, 1});

  // Even with one batch already written, the failed pass logs nothing.
  EXPECT_EQ(retry_pending_once(*state, write_one_then_fail), RetryOutcome::failed);
  EXPECT_TRUE(state->log.empty());
  // After a restart only the batch that did not go in may be written again.
  const std::vector<Batch> pending = load_list<Batch>(data_dir_, "pending.json");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ids, (std::vector<std::uint64_t>{3}));
  const std::vector<InNote> inbox = load_list<InNote>(data_dir_, "inbox.json");
  ASSERT_EQ(inbox.size(), 3u);
  // Entry 1, from the written batch, is saved as added; entry 3, from the batch that failed, is
  // saved without an added text.
  EXPECT_FALSE(inbox[0].added.empty());
  EXPECT_TRUE(inbox[2].added.empty());
}

// The loop, in its own thread, writes the waiting batch and logs the same line a single pass does.
TEST_F(RetryWorkerTest, LoopRetriesUntilStopped) {
  const auto document = make_document("Phone notes.odt");
  {
    auto state = lock_state();
    state->settings.doc = document.string();
    queue_batches(*state, {1});
  }
  std::jthread worker(
      [](std::stop_token stop) { retry_pending_loop(std::chrono::milliseconds(10), stop); });
  // A generous deadline only so that a broken loop fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Each check takes the lock only briefly, so the worker can take it between checks.
    written = lock_state()->pending.empty();
  }
  // request_stop ends the loop, and join waits for the worker, so the log is only checked once the
  // worker is done.
  worker.request_stop();
  worker.join();
  EXPECT_TRUE(written);
  auto state = lock_state();
  ASSERT_FALSE(state->log.empty());
  EXPECT_EQ(state->log[0].msg, "Waiting notes added to Phone notes.odt");
}

// A save that failed is made again by the next pass, with or without waiting batches, until one
// goes through; passes with nothing to do touch nothing.
TEST_F(RetryWorkerTest, APassSavesAgainAfterAFailedSave) {
  // Each case builds one state, healthy or after a failed save, and then runs save_if_unsaved
  // followed by one pass. The data folder is removed first, so written tells whether inbox.json
  // came back.
  struct Case {
    std::string label;
    bool failed_before;  // the last save failed
    bool still_full;     // the disk is still full at the pass
    bool batch_waits;    // a batch waits for a document that is not there
    bool unsaved_after;
    bool written;  // the pass wrote the data files
  };
  const std::vector<Case> cases = {
      {"nothing failed, nothing waits", false, false, false, false, false},
      {"nothing failed, a batch waits in vain", false, false, true, false, false},
      {"failed, room again", true, false, false, false, true},
      {"failed, room again, a batch waits in vain", true, false, true, false, true},
      {"failed, still full", true, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh data folder, a fresh state and a new file system, so an earlier
    // failure cannot carry over.
    std::filesystem::remove_all(data_dir_);
    std::filesystem::create_directories(data_dir_);
    auto files = std::make_shared<bw_test::FailingFileSystem>();
    auto state = lock_state();
    *state = AppState{};
    state->data_dir = data_dir_;
    state->file_system = files;
    state->settings.doc = (dir_ / "missing.docx").string();
    if (c.batch_waits) queue_batches(*state, {1});
    state->inbox.push_back(entry(7));
    if (c.failed_before) {
      // The failed write leaves unsaved set; heal lets later writes succeed again.
      files->fail(FailingCall::write);
      ASSERT_FALSE(save_state(*state).ok());
      if (!c.still_full) files->heal();
    }
    std::filesystem::remove_all(data_dir_);  // shows whether the pass writes

    // After a failed save, save_if_unsaved writes the files again even when a batch waits for a
    // missing document. Without an earlier failure, neither it nor the pass writes anything.
    save_if_unsaved(*state);
    (void)retry_pending_once(*state);

    // In the still-full case the save fails again, so unsaved stays set and no file appears.
    EXPECT_EQ(state->unsaved, c.unsaved_after);
    EXPECT_EQ(std::filesystem::exists(data_dir_ / "inbox.json"), c.written);
    if (c.written) EXPECT_EQ(load_list<InNote>(data_dir_, "inbox.json"), state->inbox);
  }
}

// With nothing waiting, the loop alone redoes a failed save. It logs one line saying so, and that
// line is saved along with the rest.
TEST_F(RetryWorkerTest, LoopSavesWhatAFailedSaveLeftWithNothingWaiting) {
  auto files = std::make_shared<bw_test::FailingFileSystem>();
  {
    auto state = lock_state();
    state->file_system = files;
    state->inbox = {entry(1)};
    files->fail(FailingCall::write);
    ASSERT_FALSE(save_state(*state).ok());
    files->heal();
  }
  std::jthread worker(
      [](std::stop_token stop) { retry_pending_loop(std::chrono::milliseconds(10), stop); });
  // A generous deadline only so that a broken loop fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool saved_again = false;
  while (!saved_again && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // unsaved turns false once a save goes through.
    saved_again = !read_state()->unsaved;
  }
  worker.request_stop();
  worker.join();
  ASSERT_TRUE(saved_again);
  auto state = lock_state();
  EXPECT_EQ(load_list<InNote>(data_dir_, "inbox.json"), state->inbox);
  const std::vector<LogLine> log = load_list<LogLine>(data_dir_, "log.json");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].msg, "Saved - the changes are on the disk now");
  // The log in memory matches the saved log, so the "Saved" line was added before that save was
  // made.
  EXPECT_EQ(state->log, log);
}

}  // namespace
}  // namespace bw
