#include "notes/intake.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/data_files.h"
#include "core/names.h"
#include "core/text.h"
#include "core/time_text.h"
#include "document/append.h"

namespace bw {
namespace {

// Puts the chosen entries that wait for nothing yet into a new batch at the end of the queue, its
// heading read from `now`; tells whether a batch was made.
bool queue_batch(AppState& state, const std::vector<std::uint64_t>& ids, SystemTime now) {
  const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  std::vector<const InNote*> selected;
  for (const InNote& entry : state.inbox) {
    if (entry.added.empty() && wanted.contains(entry.id)) selected.push_back(&entry);
  }
  std::unordered_set<std::uint64_t> queued;
  for (const Batch& batch : state.pending) queued.insert(batch.ids.begin(), batch.ids.end());
  std::erase_if(selected, [&](const InNote* entry) { return queued.contains(entry->id); });
  if (selected.empty()) return false;

  Batch batch;
  batch.when = heading_time_text(now);
  for (const InNote* entry : selected) {
    batch.notes.push_back(clone_note(entry->note));
    batch.ids.push_back(entry->id);
  }
  state.pending.push_back(std::move(batch));
  return true;
}

bool any_new_entry(const AppState& state, const std::vector<std::uint64_t>& ids) {
  const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  return std::any_of(state.inbox.begin(), state.inbox.end(), [&](const InNote& entry) {
    return entry.added.empty() && wanted.contains(entry.id);
  });
}

// Takes one delivery out of the state again: its inbox entries (the last of the inbox) and the
// batch made for them while that still waits (the last of the queue).
void take_out(AppState& state, std::size_t count, bool batch_waits) {
  state.inbox.erase(state.inbox.end() - static_cast<std::ptrdiff_t>(count), state.inbox.end());
  if (batch_waits) state.pending.pop_back();
}

}  // namespace

Result<NotesReply> take_incoming_notes(std::vector<Note> notes, std::string_view via) {
  auto guard = lock_state();
  AppState& state = *guard;

  const SystemTime now = std::chrono::system_clock::now();
  const std::int64_t ts = unix_seconds(now);
  const std::string received = short_time_text(now);
  const bool auto_add = state.settings.auto_add;

  // The older batches go in first, while this delivery is not in the state yet: the save after
  // each of them would otherwise put its notes on the disk long before the phone hears of them,
  // and a crash in between would have the phone send them again beside the saved copy.
  Status waiting_failed = Status::success();
  if (auto_add) waiting_failed = append_to_document(state);

  // Above the waiting batches too: an entry that never reached inbox.json leaves its id there,
  // and a new note given that id would be marked added when the old batch goes in.
  std::uint64_t base = 1;
  for (const InNote& entry : state.inbox) base = std::max(base, entry.id + 1);
  for (const Batch& batch : state.pending) {
    for (std::uint64_t id : batch.ids) base = std::max(base, id + 1);
  }

  const std::size_t count = notes.size();
  std::vector<std::uint64_t> ids;
  ids.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    InNote entry;
    entry.id = base + k;
    entry.ts = ts;
    entry.received = received;
    entry.via = std::string(via);
    entry.note = std::move(notes[k]);
    ids.push_back(entry.id);
    state.inbox.push_back(std::move(entry));
  }

  const std::string name = doc_file_name(state.settings.doc);
  const bool internet = via == "internet";
  const std::string suffix = internet ? " (over the internet)" : "";
  NotesReply reply;
  reply.doc = name;
  std::vector<LogLine> log_before = state.log;  // at most 60 short lines
  bool in_document = false;
  WrittenFiles by_append;  // saved with these notes in them

  const bool made_batch = auto_add && queue_batch(state, ids, now);
  Status added = waiting_failed;
  if (auto_add && added.ok()) added = append_to_document(state, &by_append);
  if (!auto_add) {
    push_log_line(state, count, "inbox",
                  "In the Inbox" + suffix + " - ADD puts them in the document");
    reply.msg = "Sent - in the Inbox on " + pc_name();
  } else if (added.ok()) {
    in_document = true;
    push_log_line(state, count, "added", "Added to " + name + suffix);
    reply.msg = "Added to " + name + " on " + pc_name();
  } else {
    push_log_line(state, count, "waiting", added.error());
    reply.queued = true;
    reply.msg = added.error();
  }
  // inbox.json commits the delivery: a batch saved without its entries is the batch of a
  // delivery the phone was never told of, and the next start drops it.
  const SaveReport saved = save_state(state);
  if (saved.ok()) return reply;

  // The notes are acknowledged only once they are on disk: in the saved inbox or the document.
  if (in_document || by_append.inbox || saved.wrote(kInboxFile)) {
    push_log_line(state, count, "waiting", saved.text() + " - the notes are kept");
    return reply;
  }
  // After a failed append the batch made for the notes waits, last in the queue.
  take_out(state, count, made_batch && !in_document);
  state.log = std::move(log_before);
  if (saved.wrote(kPendingFile) || by_append.pending || saved.wrote(kLogFile)) {
    // Those files now speak of notes the phone is about to send again: bring them back in step.
    // A batch that stays in pending.json has no entry in inbox.json, so the next start drops it.
    (void)save_state(state);
  }
  push_log_line(state, count, "waiting",
                saved.text() + " - the notes stay " +
                    (internet ? "in the internet mailbox" : "on the phone"));
  // That line came after the last save: the next pass or the quit writes it.
  state.unsaved = true;
  return fail(kNotesNotSaved);
}

Status add_inbox_notes(AppState& state, const std::vector<std::uint64_t>& ids) {
  if (!any_new_entry(state, ids)) return Status::success();
  (void)queue_batch(state, ids, std::chrono::system_clock::now());
  // Also when everything chosen was queued already: the waiting batches are tried again.
  return append_to_document(state);
}

SaveReport set_document(std::string_view path) {
  auto guard = lock_state();
  AppState& state = *guard;
  state.settings.doc = lossy_utf8(path);
  // A failure leaves the batches waiting; the retry worker or the next delivery tries again.
  (void)append_to_document(state);
  return save_state(state);
}

}  // namespace bw
