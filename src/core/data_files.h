// The five data files: settings.json, pending.json, log.json, inbox.json, outbox.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/records.h"

namespace bw {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kPendingFile = "pending.json";
inline constexpr std::string_view kLogFile = "log.json";
inline constexpr std::string_view kInboxFile = "inbox.json";
inline constexpr std::string_view kOutboxFile = "outbox.json";

// A data file that a save could not replace, and the system's reason.
struct FileFailure {
  std::string file;
  std::string reason;  // e.g. "No space left on device (os error 28)"
};

// What a save could not do; every file not named here holds the state as it was saved.
class [[nodiscard]] SaveReport {
 public:
  bool ok() const { return failures_.empty(); }
  bool wrote(std::string_view file) const;
  const std::vector<FileFailure>& failures() const { return failures_; }
  void add(FileFailure failure) { failures_.push_back(std::move(failure)); }
  // "Couldn't save inbox.json: No space left on device (os error 28)". Files that failed for the
  // same reason are named together ("pending.json and inbox.json: ..."); reasons are separated
  // by "; ".
  std::string text() const;

 private:
  std::vector<FileFailure> failures_;
};

// The log line of the first save that goes through whole after a failed one.
inline constexpr std::string_view kSavedAgain = "Saved - the changes are on the disk now";

// Rewrites all five files from the state through its file system, each through a synced
// temporary file renamed into place (files 0600), so a file that fails keeps its old content
// whole. One file that fails does not stop the others. A failure is written to the diagnostic
// log as well, and marks the state `unsaved`; the first save that goes through whole after that
// clears the mark and saves the log list with a kSavedAgain line on top. The caller holds the
// state lock.
SaveReport save_state(AppState& state);

// Replaces one other file of the data folder with `text` as save_state replaces a data file, and
// syncs the folder. Returns 0, or the error number of the step that failed.
int replace_data_file(const AppState& state, std::string_view name, std::string_view text);

// Removes a file of the data folder through the state's file system and syncs the folder.
// Returns 0, or the error number (ENOENT when there was none).
int remove_data_file(const AppState& state, std::string_view name);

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

// The same, but nothing when the file is missing or does not read.
template <class Record>
std::optional<std::vector<Record>> read_list(const std::filesystem::path& data_dir,
                                             std::string_view file_name);

}  // namespace bw
