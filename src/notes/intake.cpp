#include "notes/intake.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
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

// The batch heading uses the same clock reading as the delivery that made it.
Status add_inbox_notes_at(AppState& state, const std::vector<std::uint64_t>& ids, SystemTime now) {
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
  }
  // Also when everything chosen was queued already: the waiting batches are tried again.
  return append_to_document(state);
}

}  // namespace

NotesReply take_incoming_notes(std::vector<Note> notes, std::string_view via) {
  auto guard = lock_state();
  AppState& state = *guard;

  const SystemTime now = std::chrono::system_clock::now();
  const std::int64_t ts = unix_seconds(now);
  const std::string received = short_time_text(now);

  std::uint64_t base = 1;
  for (const InNote& entry : state.inbox) base = std::max(base, entry.id + 1);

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
  const std::string suffix = via == "internet" ? " (over the internet)" : "";
  NotesReply reply;
  reply.doc = name;

  if (!state.settings.auto_add) {
    push_log_line(state, count, "inbox",
                  "In the Inbox" + suffix + " - ADD puts them in the document");
    reply.msg = "Sent - in the Inbox on " + pc_name();
  } else if (Status added = add_inbox_notes_at(state, ids, now); added.ok()) {
    push_log_line(state, count, "added", "Added to " + name + suffix);
    reply.msg = "Added to " + name + " on " + pc_name();
  } else {
    push_log_line(state, count, "waiting", added.error());
    reply.queued = true;
    reply.msg = added.error();
  }
  save_state(state);
  return reply;
}

Status add_inbox_notes(AppState& state, const std::vector<std::uint64_t>& ids) {
  return add_inbox_notes_at(state, ids, std::chrono::system_clock::now());
}

void set_document(std::string_view path) {
  auto guard = lock_state();
  AppState& state = *guard;
  state.settings.doc = lossy_utf8(path);
  // A failure leaves the batches waiting; the retry worker or the next delivery tries again.
  (void)append_to_document(state);
  save_state(state);
}

}  // namespace bw
