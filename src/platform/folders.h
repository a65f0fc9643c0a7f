// Where the program keeps its data on Linux.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace bw {

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share, joined with the program's identifier.
// None when neither resolves. Only resolves the path; nothing is created.
std::optional<std::filesystem::path> app_data_dir();

// The fallback data folder when there is no application data folder: a private per-user folder
// in $TMPDIR (when absolute) or /tmp, created mode 0700. When that name is taken by anything we
// cannot trust (a symlink, someone else's folder, not a folder), a fresh private folder is made
// instead, so the data never lands where another user can read or plant it.
Result<std::filesystem::path> temp_data_dir();

// Creates the folder with any missing parents; the folder itself is made, or tightened when it
// is ours, to mode 0700. Fails when the path exists but is not a folder.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace bw
