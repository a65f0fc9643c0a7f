// A delivery is kept once inbox.json holds its entries; it saves pending.json first, so a crash
// or a failed inbox.json in between leaves a batch of notes the phone still holds and sends
// again. Start-up drops that batch before it can go into the document beside the copy sent again.
#pragma once

#include <vector>

#include "core/app_state.h"
#include "core/records.h"

namespace bw {

// Whether the last batch of the queue is such a delivery's: it has a note for each id, and no
// inbox entry has one of its ids with the same note. The batches of the window's ADD, and those
// whose entries the user deleted (their ids leave the batch with them), never look like that.
bool is_unanswered_delivery(const std::vector<Batch>& pending, const std::vector<InNote>& inbox);

// Drops that batch from the state and says so in the diagnostic log. Only for an inbox read from
// inbox.json: without the file nothing tells a committed batch apart, and every batch stays.
void drop_unanswered_delivery(AppState& state);

}  // namespace bw
