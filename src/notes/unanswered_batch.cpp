#include "notes/unanswered_batch.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/diag_log.h"

namespace bw {

bool is_unanswered_delivery(const std::vector<Batch>& pending, const std::vector<InNote>& inbox) {
  // A delivery's batch is always the last: any later save of the queue leaves it out.
  if (pending.empty()) return false;
  const Batch& batch = pending.back();
  if (batch.ids.empty() || batch.ids.size() != batch.notes.size()) return false;
  for (std::size_t k = 0; k < batch.ids.size(); ++k) {
    // The note too: an id of a deleted entry may have gone to a later note.
    const bool saved = std::any_of(inbox.begin(), inbox.end(), [&](const InNote& entry) {
      return entry.id == batch.ids[k] && entry.note == batch.notes[k];
    });
    if (saved) return false;
  }
  return true;
}

void drop_unanswered_delivery(AppState& state) {
  if (!is_unanswered_delivery(state.pending, state.inbox)) return;
  const Batch& batch = state.pending.back();
  diag_log_write("unanswered delivery: the batch of " + batch.when + " (" +
                 std::to_string(batch.notes.size()) +
                 " notes) has no entry in inbox.json - dropped, the phone sends its notes again");
  state.pending.pop_back();
}

}  // namespace bw
