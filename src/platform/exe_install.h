// Putting a new program file in place of the installed one.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace bw {

// The installed program file, from /proc/self/exe; read at start, before anything can replace it.
Result<std::filesystem::path> installed_executable();

// Replaces `target` with `bytes` in one step: a temporary file in the same folder with the old
// file's permission bits, flushed to the disk, renamed over it. On failure the old file stays as
// it was and the temporary file is removed. A running process keeps its old image.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporary files that installs cut short by a kill left next to `target`
// (".brindlewick-pc.update-XXXXXX" for "brindlewick-pc"), and nothing else. Runs at start-up.
void remove_install_leftovers(const std::filesystem::path& target);

}  // namespace bw
