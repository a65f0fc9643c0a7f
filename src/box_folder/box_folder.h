// The "Brindlewick Box" folder under the user's Documents and the moving of handled files.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace bw {

std::filesystem::path box_dir_path();
// A subfolder of the box folder, created with its parents when missing.
std::filesystem::path box_subfolder(std::string_view name);
// Whether the switch file "claude-chat.on" exists in the box folder.
bool claude_chat_on();

}  // namespace bw
