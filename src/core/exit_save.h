// The last save, as the program ends.
#pragma once

#include <string>

#include "core/app_state.h"
#include "core/data_files.h"

namespace bw {

// Saves whatever a failed save left only in memory, and brings back a data file removed under
// the program. What still cannot be saved ends with the process, so the diagnostic log names it
// in an alarm line. The caller holds the state lock.
SaveReport save_at_exit(AppState& state);

// What the data files on the disk lack of the state, for the files `failed` names, e.g.
// "settings.json: pin; inbox.json: new notes "Milk", "Eggs" - added to the document "Bread"".
// Secrets (the PIN, the relay key) are named, never written out.
std::string unsaved_changes(const AppState& state, const SaveReport& failed);

}  // namespace bw
