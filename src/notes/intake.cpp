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

// The batch heading uses the same clock reading as the delivery that made it. `made_batch` tells
// whether a new batch went into the queue, `written` which data files the append saved.
Status add_inbox_notes_at(AppState& state, const std::vector<std::uint64_t>& ids, SystemTime now,
                          bool* made_batch = nullptr, WrittenFiles* written = nullptr) {
  const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  std::vector<const InNote*> selected;
  for (const InNote& entry : state.inbox) {
    if (entry.added.empty() && wanted.contains(entry.id)) selected.push_back(&entry);
  }
  if (selected.empty()) return Status::success();

  std::unordered_set<std::uint64_t> queued;
  for (const Batch& batch : state.pending) queued.insert(batch.ids.begin(), batch.ids.end());
  std::erase_if(selected, [&](const InNote* entry) { return queued.contains(entry->id); });

  if (!selected.empty()) {
    Batch batch;
    batch.when = heading_time_text(now);
    for (const InNote* entry : selected) {
      batch.notes.push_back(clone_note(entry->note));
      batch.ids.push_back(entry->id);
    }
    state.pending.push_back(std::move(batch));
    if (made_batch != nullptr) *made_batch = true;
  }
  // Also when everything chosen was queued already: the waiting batches are tried again.
  return append_to_document(state, written);
}

// What one delivery put into the state: its inbox entries (the last of the inbox) and the batch
// made for them while that still waits (the last of the queue).
struct Delivered {
  std::vector<InNote> entries;
  std::vector<Batch> batch;  // empty, or the one batch
};

Delivered take_out(AppState& state, std::size_t count, bool batch_waits) {
  Delivered delivered;
  const auto first = state.inbox.end() - static_cast<std::ptrdiff_t>(count);
  delivered.entries.assign(std::make_move_iterator(first),
                           std::make_move_iterator(state.inbox.end()));
  state.inbox.erase(first, state.inbox.end());
  if (batch_waits) {
    delivered.batch.push_back(std::move(state.pending.back()));
    state.pending.pop_back();
  }
  return delivered;
}

void put_back(AppState& state, Delivered delivered) {
  for (InNote& entry : delivered.entries) state.inbox.push_back(std::move(entry));
  for (Batch& batch : delivered.batch) state.pending.push_back(std::move(batch));
}

}  // namespace

Result<NotesReply> take_incoming_notes(std::vector<Note> notes, std::string_view via) {
  auto guard = lock_state();
  AppState& state = *guard;

  const SystemTime now = std::chrono::system_clock::now();
  const std::int64_t ts = unix_seconds(now);
  const std::string received = short_time_text(now);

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
  bool made_batch = false;
  WrittenFiles by_append;  // saved with these notes in them

  if (!state.settings.auto_add) {
    push_log_line(state, count, "inbox",
                  "In the Inbox" + suffix + " - ADD puts them in the document");
    reply.msg = "Sent - in the Inbox on " + pc_name();
  } else if (Status added = add_inbox_notes_at(state, ids, now, &made_batch, &by_append);
             added.ok()) {
    in_document = true;
    push_log_line(state, count, "added", "Added to " + name + suffix);
    reply.msg = "Added to " + name + " on " + pc_name();
  } else {
    push_log_line(state, count, "waiting", added.error());
    reply.queued = true;
    reply.msg = added.error();
  }
  // After a failed append the batch made for the notes waits, last in the queue.
  const bool batch_waits = made_batch && !in_document;
  const SaveReport saved = save_state(state);
  if (saved.ok()) return reply;

  // The notes are acknowledged only once they are on disk: in the saved inbox or the document.
  const std::string kept = saved.text() + " - the notes are kept";
  if (in_document || by_append.inbox || saved.wrote(kInboxFile)) {
    push_log_line(state, count, "waiting", kept);
    return reply;
  }
  Delivered delivered = take_out(state, count, batch_waits);
  std::vector<LogLine> log_after = std::exchange(state.log, std::move(log_before));
  // The append's own saves count too: they wrote the queue with this delivery's batch in it.
  const bool pending_written = saved.wrote(kPendingFile) || by_append.pending;
  if (pending_written || saved.wrote(kLogFile)) {
    // Those files now speak of notes the phone is about to send again: bring them back in step,
    // or after a crash the batch would go into the document beside the notes sent again.
    const SaveReport again = save_state(state);
    if (batch_waits && pending_written && !again.wrote(kPendingFile)) {
      // The batch stays on disk, so the notes do too: keep them rather than have them twice.
      put_back(state, std::move(delivered));
      state.log = std::move(log_after);
      push_log_line(state, count, "waiting", kept);
      return reply;
    }
  }
  push_log_line(state, count, "waiting",
                saved.text() + " - the notes stay " +
                    (internet ? "in the internet mailbox" : "on the phone"));
  // That line came after the last save: the next pass or the quit writes it.
  state.unsaved = true;
  return fail(kNotesNotSaved);
}

Status add_inbox_notes(AppState& state, const std::vector<std::uint64_t>& ids) {
  return add_inbox_notes_at(state, ids, std::chrono::system_clock::now());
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
