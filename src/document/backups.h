// Copies of a document as it was before an append, kept in the "backups" folder of the data
// folder. Only the ten newest Word and Writer files there are kept.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace bw {

// How many backup files prune_backups leaves.
inline constexpr std::size_t kBackupsKept = 10;

// Copies `document` into `folder` as "<stem>-<%Y%m%d-%H%M%S of now>.<extension>", or with "-2",
// "-3", ... before the extension when that name is taken, so no backup is ever overwritten.
// The copy carries the time it was made as its last-write time. A partial copy is removed.
// Returns the path of the copy; the failure text is for logs only.
Result<std::filesystem::path> make_backup_copy(const std::filesystem::path& document,
                                               const std::filesystem::path& folder,
                                               std::string_view stem, std::string_view extension,
                                               SystemTime now);

// Whether a file name counts as a backup: extension exactly "docx" or "odt" after a non-empty
// stem. Anything else in the folder is left alone.
bool is_backup_file_name(std::string_view name);

// Deletes every backup file of `folder` but the ten most recently written (ties keep the listing
// order). `keep`, when given, is never deleted and counts as the newest. Never fails.
void prune_backups(const std::filesystem::path& folder, const std::filesystem::path& keep = {});

}  // namespace bw
