// The five data files: settings.json, pending.json, log.json, inbox.json, outbox.json.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/records.h"

namespace bw {

// Rewrites all five files from the state, each through a synced temporary file renamed into
// place (files 0600). Failures are ignored file by file. The caller holds the state lock.
void save_state(const AppState& state);

// Removes the temporary files that saves cut short by a crash left in the data folder
// (".inbox.json.XXXXXX" and the like), and nothing else. Runs at start-up, before any save.
void remove_save_leftovers(const std::filesystem::path& data_dir);

// The settings of the data folder, or every field at its absent value. A file that exists but
// does not read, or is not a regular file (a FIFO, a folder, a device), is first renamed aside
// ("settings.json.unreadable-<UTC time>") without being opened. A link to a file is read through.
Settings load_settings(const std::filesystem::path& data_dir);

// One list file (pending.json: Batch, log.json: LogLine, inbox.json: InNote, outbox.json:
// OutNote), or an empty list; a file that exists but does not read is renamed aside.
template <class Record>
std::vector<Record> load_list(const std::filesystem::path& data_dir, std::string_view file_name);

}  // namespace bw
