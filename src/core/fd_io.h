// Small descriptor helpers shared by everything that writes files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace bw {

// Writes all of `bytes`, retrying after interruptions. False on failure, with errno set.
bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (after a rename) to the disk; errors are ignored.
void sync_folder(const std::filesystem::path& folder);

// The "XXXXXX" that mkstemp fills in: six ASCII letters or digits.
inline constexpr std::size_t kMkstempSuffixSize = 6;
bool is_mkstemp_suffix(std::string_view text);

// Removes the temporary files that writes cut short by a crash left in `folder`: the entries
// whose names `is_leftover` accepts, when they are plain files. A link (and what it points to),
// a folder or anything else stays. Errors are ignored.
void remove_leftover_files(const std::filesystem::path& folder,
                           const std::function<bool(std::string_view name)>& is_leftover);

// Replaces `target` with `content` (mode `mode`), creating missing folders: a temporary file of
// its own name beside it, flushed, renamed over it. Whoever reads the file meanwhile sees the old
// content or the new, never half of it. False on failure; nothing half-written stays behind.
bool replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                             mode_t mode);

}  // namespace bw
