// Diagnostics: a line from the page into the daily log, the log folder opened, and the newest
// part of the log files read back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/reply.h"

namespace bw {

inline constexpr const char* kNoLogFolder = "no log folder";
inline constexpr std::size_t kDiagReadLimit = 60000;

// Hands the line to a thread of its own and replies null at once.
Reply diag_log(std::string text);
Reply diag_open();
Reply diag_read();

// The ".txt" entries of the folder, oldest first, each after a "--- {name}" line, newest files
// read first and no further once kDiagReadLimit bytes are gathered; the result is the last
// kDiagReadLimit bytes at most, cut on a character boundary. Empty without a folder.
std::string read_log_tail(const std::optional<std::filesystem::path>& folder);

}  // namespace bw
