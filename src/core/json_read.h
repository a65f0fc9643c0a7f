// The strict record reader. One rule reads every record, from text (a body, a box file, a data
// file) or from an already parsed value (command arguments): object or array form, unknown keys
// skipped, duplicate fields rejected, null never taken for "absent", integers only. Errors carry
// " at line {} column {}" when read from text. Text must be UTF-8. The value of an unknown key is
// checked and dropped at any depth, without recursion; kept values nested past 127 levels are
// refused.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "core/result.h"

namespace bw {

// From a whole text: only JSON white space may follow the value.
Result<Note> deserialize_note(std::string_view text);
Result<std::vector<Note>> deserialize_notes(std::string_view text);
Result<std::vector<Item>> deserialize_items(std::string_view text);
Result<std::vector<ClaudeMsg>> deserialize_claude_msgs(std::string_view text);
Result<Many> deserialize_many(std::string_view text);
Result<Incoming> deserialize_incoming(std::string_view text);
Result<Settings> deserialize_settings(std::string_view text);
Result<std::vector<Batch>> deserialize_batches(std::string_view text);
Result<std::vector<LogLine>> deserialize_log_lines(std::string_view text);
Result<std::vector<InNote>> deserialize_in_notes(std::string_view text);
Result<std::vector<OutNote>> deserialize_out_notes(std::string_view text);

// From a parsed value: the same rule, messages without a position.
Result<Note> note_from_value(const nlohmann::json& value);
Result<ClaudeMsg> claude_msg_from_value(const nlohmann::json& value);
Result<std::vector<Item>> items_from_value(const nlohmann::json& value);

}  // namespace bw
