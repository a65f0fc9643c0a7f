// Notes that reach the PC enter here: the inbox, the queue of batches and the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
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

// Takes the state lock itself for the whole call.
NotesReply take_incoming_notes(std::vector<Note> notes, std::string_view via);

// The caller holds the lock.
Status add_inbox_notes(AppState& state, const std::vector<std::uint64_t>& ids);

// Takes the state lock itself.
void set_document(std::string_view path);

}  // namespace bw
