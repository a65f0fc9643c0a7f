/*
 * Carries out the window's button and switch commands against the shared app state. Most commands
 * hold lock_state for their whole read, change and save. open_doc copies the path under the lock
 * and opens it after, open_box takes no lock, and set_autostart changes the system entry before
 * locking. retry_now and add_notes check the save before their own failure, so a disk problem is
 * what the page sees first.
 */
#include "commands/notes_commands.h"

#include <string>
#include <system_error>
#include <unordered_set>

#include "box_folder/box_folder.h"
#include "core/app_state.h"
#include "core/data_files.h"
#include "core/names.h"
#include "core/settings_rules.h"
#include "document/append.h"
#include "notes/intake.h"
#include "platform/autostart.h"
#include "platform/opener.h"

namespace bw {
namespace {

// The opener's failure text is passed on as the rejection; success replies null.
Reply open_reply(const std::string& path) {
  Status opened = open_with_desktop(path);
  if (!opened) return fail(opened.error());
  return null_reply();
}

// The notes across all pending batches: batches of 2 and 3 notes give 5.
std::uint64_t notes_waiting(const AppState& state) {
  std::uint64_t n = 0;
  for (const Batch& batch : state.pending) n += batch.notes.size();
  return n;
}

}  // namespace

Reply open_doc() {
  std::string doc;
  {
    // The lock is held only to copy the path, so the desktop launch below runs without holding the
    // state.
    StateGuard state = lock_state();
    doc = state->settings.doc;
  }
  // An empty setting rejects without calling the opener.
  if (doc.empty()) return fail(kNoDocumentChosen);
  return open_reply(doc);
}

Reply open_box() {
  const std::filesystem::path box = box_dir_path();
  for (const char* sub : {"To phone", "From Claude", "For Claude"}) {
    // Failures to create a folder are ignored, so the box folder is still opened even when a
    // subfolder cannot be made.
    std::error_code ignored;
    std::filesystem::create_directories(box / sub, ignored);
  }
  return open_reply(box.native());
}

Reply change_pin() {
  std::string pin;
  SaveReport saved;
  {
    StateGuard state = lock_state();
    state->settings.pin = make_pin();
    saved = save_state(*state);
    // The PIN is copied while the lock is still held, and it is the one that was just saved.
    pin = state->settings.pin;
  }
  return saved_reply(saved, text_reply(pin));
}

Reply retry_now() {
  StateGuard state = lock_state();
  // Counted before the append, so the log line reports how many were waiting when the command
  // began.
  const std::uint64_t waiting = notes_waiting(*state);
  Status appended = append_to_document(*state);
  // No log line when nothing was waiting or when the append failed.
  if (appended && waiting > 0) {
    push_log_line(*state, waiting, "added",
                  "Waiting notes added to " + doc_file_name(state->settings.doc));
  }
  const SaveReport saved = save_state(*state);
  // A save that failed matters more than a document that waits: the notes are safe only on disk.
  if (!saved.ok()) return fail(save_rejection(saved));
  if (!appended) return fail(appended.error());
  return null_reply();
}

Reply add_notes(const std::vector<std::uint64_t>& ids) {
  // A set, so repeated ids count once: [4, 4] counts note 4 a single time.
  const std::unordered_set<std::uint64_t> chosen(ids.begin(), ids.end());
  StateGuard state = lock_state();
  std::uint64_t count = 0;
  for (const InNote& entry : state->inbox) {
    // Only notes with an empty `added`, counted before add_inbox_notes runs, go into the log
    // count.
    if (entry.added.empty() && chosen.count(entry.id)) ++count;
  }
  Status added = add_inbox_notes(*state, ids);
  if (added) {
    push_log_line(*state, count, "added", "Added to " + doc_file_name(state->settings.doc));
  } else {
    // A failure is still logged, as "waiting" with the failure text, and then saved below.
    push_log_line(*state, count, "waiting", added.error());
  }
  const SaveReport saved = save_state(*state);
  if (!saved.ok()) return fail(save_rejection(saved));
  if (!added) return fail(added.error());
  return null_reply();
}

Reply delete_notes(const std::vector<std::uint64_t>& ids) {
  const std::unordered_set<std::uint64_t> gone(ids.begin(), ids.end());
  StateGuard state = lock_state();
  // Ids not in the inbox are ignored without error.
  std::erase_if(state->inbox, [&](const InNote& entry) { return gone.count(entry.id) > 0; });
  // A queued note keeps its text in its batch: it still goes into the document.
  for (Batch& batch : state->pending) {
    std::erase_if(batch.ids, [&](std::uint64_t id) { return gone.count(id) > 0; });
  }
  return saved_reply(save_state(*state), null_reply());
}

Reply set_auto_add(bool on) {
  StateGuard state = lock_state();
  state->settings.auto_add = on;
  return saved_reply(save_state(*state), null_reply());
}

Reply set_autostart(bool on) {
  // The system entry goes first; if it fails, the setting is left unchanged and nothing is saved.
  Status entry = set_autostart_entry(on);
  if (!entry) return fail(entry.error());
  StateGuard state = lock_state();
  state->settings.autostart = on;
  return saved_reply(save_state(*state), null_reply());
}

}  // namespace bw
