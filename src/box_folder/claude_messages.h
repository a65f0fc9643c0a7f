// Messages from the phone's Claude chat, written as Markdown files into "For Claude".
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace bw {

// Writes each message as its own file. Blank messages and messages whose file already exists are
// skipped. Returns how many files were written; fails with "Couldn't save the messages for Claude
// on the PC - try again" when a message that is neither blank nor already written could not be
// written (the files written before stay). Runs without the state lock.
Result<std::size_t> write_claude_messages(const std::vector<ClaudeMsg>& messages,
                                          std::string_view via);

}  // namespace bw
