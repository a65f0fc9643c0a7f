// The "Brindlewick Box" folder under the user's Documents and the moving of handled files.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace bw {

// <base>/Documents/Brindlewick Box, where base is USERPROFILE when set (even empty), else HOME,
// else a private per-user folder in the temporary folder. Creates nothing under the base.
std::filesystem::path box_dir_path();
// A subfolder of the box folder, created with its parents when missing.
std::filesystem::path box_subfolder(std::string_view name);
// Whether the switch file "claude-chat.on" exists in the box folder.
bool claude_chat_on();

// Moves `file` into `folder` (created when missing) without ever replacing anything there: a name
// already taken gets the local time in front ("2024-05-01 093000 list.txt"), then a counter; a
// name too long to take that in front is shortened and keeps its extension.
// The move is whole or not at all; the failure text is for the diagnostic log.
Status move_into_folder(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace bw
