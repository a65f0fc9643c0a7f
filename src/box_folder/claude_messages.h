// Messages from the phone's Claude chat, written as Markdown files into "For Claude".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/records.h"
#include "core/result.h"

namespace bw {

// Writes each message as its own file. Blank messages and messages whose file already exists are
// skipped. Returns how many files were written; fails with "Couldn't save the messages for Claude
// on the PC - try again" when a message that is neither blank nor already written could not be
// written (the files written before stay). Runs without the state lock.
Result<std::size_t> write_claude_messages(const std::vector<ClaudeMsg>& messages,
                                          std::string_view via);

// Puts the line "1 message for Claude" ("{n} messages ...", with " (over the internet)" after it
// for via "internet") into the log list and saves. A save that fails adds a "waiting" line: the
// messages are in their files all the same. Takes the state lock itself.
void log_claude_messages(std::size_t count, std::string_view via);

// Pure pieces, for tests. `now` stands in for a missing or impossible message time.
// The message time: whole seconds of `at_ms`, or `now` when it is 0 or less or past any date.
SystemTime claude_message_time(std::int64_t at_ms, SystemTime now);
// The letters and digits of the first 40 characters of the trimmed text, words joined by blanks.
std::string claude_message_title(std::string_view text);
// " [abc123]" of the first 16 ASCII letters and digits of the id; empty when it has none.
std::string claude_message_id_suffix(std::string_view id);
// "<time> <title><id suffix>.md".
std::string claude_message_file_name(const ClaudeMsg& message, SystemTime now);
// "From Brindlewick (<via>), <local date and time>", a blank line, the trimmed text, a line feed.
std::string claude_message_content(const ClaudeMsg& message, std::string_view via, SystemTime now);

}  // namespace bw
