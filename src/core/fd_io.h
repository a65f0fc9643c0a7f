// Small descriptor helpers shared by everything that writes files.
#pragma once

#include <filesystem>
#include <string_view>

namespace bw {

// Writes all of `bytes`, retrying after interruptions. False on failure, with errno set.
bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (after a rename) to the disk; errors are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace bw
