// Small descriptor helpers shared by everything that writes files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace bw {

// Writes all of `bytes`, retrying after interruptions. False on failure, with errno set.
bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (after a rename) to the disk; errors are ignored.
void sync_folder(const std::filesystem::path& folder);

// Replaces `target` with `content` (mode `mode`), creating missing folders: a temporary file of
// its own name beside it, flushed, renamed over it. Whoever reads the file meanwhile sees the old
// content or the new, never half of it. False on failure; nothing half-written stays behind.
bool replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                             mode_t mode);

}  // namespace bw
