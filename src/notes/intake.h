// Notes that reach the PC enter here: the inbox, the queue of batches and the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/data_files.h"
#include "core/records.h"
#include "core/result.h"

namespace bw {

struct NotesReply {
  bool ok = true;
  bool queued = false;
  std::string msg;
  std::string doc;
  bool operator==(const NotesReply&) const = default;
};

// The failure of a delivery whose notes could not be saved: the phone keeps them and sends them
// again, and so does the page with an item of the internet mailbox.
inline constexpr const char* kNotesNotSaved = "The PC couldn't save the notes - try again";

// Takes the state lock itself for the whole call. The notes are acknowledged only once they are
// on disk, in the saved inbox or in the document: when the save fails before that, they are taken
// out of the state again and the call fails with kNotesNotSaved, even when pending.json took
// their batch (the next start drops it). The batches already waiting go in, and are saved,
// before the notes enter the state. A failed save is always shown as a "waiting" line in the
// log list.
Result<NotesReply> take_incoming_notes(std::vector<Note> notes, std::string_view via);

// The caller holds the lock.
Status add_inbox_notes(AppState& state, const std::vector<std::uint64_t>& ids);

// Takes the state lock itself.
SaveReport set_document(std::string_view path);

}  // namespace bw
