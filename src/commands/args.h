// Readers of a command's arguments. Each looks up one key of the argument object and accepts
// only the exact JSON type; the failure text names the command and the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace bw {

Result<bool> read_flag(const nlohmann::json& args, std::string_view command, std::string_view key);
Result<std::string> read_text(const nlohmann::json& args, std::string_view command,
                              std::string_view key);
// Non-negative whole numbers that fit 64 bits; strings, fractions and negatives are refused.
Result<std::vector<std::uint64_t>> read_ids(const nlohmann::json& args, std::string_view command,
                                            std::string_view key);
Result<std::vector<std::string>> read_texts(const nlohmann::json& args, std::string_view command,
                                            std::string_view key);

// The value under `key`, or nullptr when the object lacks it (or `args` is not an object).
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);

// "invalid argument `{key}` of command `{command}`: {reason}"
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace bw
