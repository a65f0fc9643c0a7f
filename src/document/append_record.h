// The record of one document replacement, kept in the data folder from just before the rename
// until the data files say what the rename did. A crash or a failed save in between leaves it
// behind, and it alone can tell whether the batch is in the document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/data_files.h"
#include "core/result.h"

namespace bw {

inline constexpr const char* kAppendRecordFile = "append.json";

// A file's content as far as telling two versions apart goes.
struct FileIdentity {
  std::uint64_t size = 0;
  // BLAKE2b-256 in lower-case hexadecimal: of a ZIP package's central directory and comment, or
  // of the whole content of anything else.
  std::string hash;
  bool operator==(const FileIdentity&) const = default;
};

struct AppendRecord {
  std::filesystem::path document;   // the file the rename replaces
  std::filesystem::path temporary;  // the new package, until the rename takes it
  FileIdentity before;              // the document as it was
  FileIdentity after;               // the new package
  std::string when;                 // the batch, as it waits in the queue
  std::vector<std::uint64_t> ids;
  std::string mark;     // the added text of the batch's inbox entries
  std::int64_t at = 0;  // when it was written, in seconds since 1970: later entries are not of it
  bool operator==(const AppendRecord&) const = default;
};

// The data files that the saves of one append wrote, each holding the state of that moment: every
// inbox entry and every batch the caller had put in before the call.
struct WrittenFiles {
  bool pending = false;
  bool inbox = false;
  void add(const SaveReport& report) {
    pending = pending || report.wrote(kPendingFile);
    inbox = inbox || report.wrote(kInboxFile);
  }
};

// The identity of a regular file; nothing when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Writes the record through the state's file system, synced and renamed into place (0600).
// Fails with "Couldn't save append.json: {reason}".
Status write_append_record(const AppState& state, const AppendRecord& record);

// Takes the record away; the failure is the system's error text.
Status remove_append_record(const AppState& state);

// Removes the temporary files of records that a crash cut short, and nothing else. Runs at
// start-up, before any append.
void remove_append_record_leftovers(const std::filesystem::path& data_dir);

// The record in the data folder, nothing when there is none, or the reason it does not read.
Result<std::optional<AppendRecord>> read_append_record(const std::filesystem::path& data_dir);

// Whether the batch of the record went in, as far as the program can see: the document is the new
// package, it did; it is the old one, or the new package still waits under its temporary name, it
// did not. Otherwise (the document was changed since) it did when the document's body ends with
// `batch`, the record's batch as it waits in the queue; a batch that left the queue went in before
// the record could go. Fails with "can't open the document: {reason}" while the document is out
// of reach.
Result<bool> record_went_in(const AppendRecord& record, const Batch* batch);

// Brings the state in line with a record left in the data folder: a batch that went in has its
// entries marked and leaves the queue. A record that does not read is of the queue's first batch
// (batches go in oldest first), and the document's content decides. Then saves, and takes the
// record away once pending.json and inbox.json are saved. Succeeds at once when there is no
// record; fails, keeping the record and the queue, with the save's text or while the document is
// out of reach. Writes what it found and did to the diagnostic log. The caller holds the state
// lock (or owns the state before it is shared). What its save wrote goes into `written`.
Status settle_append_record(AppState& state, WrittenFiles* written = nullptr);

// Removes the new package that a kill left beside the chosen document, once no record needs it:
// a plain file only, never a link nor the document itself. Runs at start-up after the settle.
void remove_stray_temporary(const AppState& state);

}  // namespace bw
