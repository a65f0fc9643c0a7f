// The daily diagnostic log in "logs" under the application data folder, one file per UTC day.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

// Time of the main thread's last heartbeat, milliseconds since 1970.
extern std::atomic<std::uint64_t> LAST_BEAT_MS;
// Serialises the appending of lines.
extern std::mutex LOG_LOCK;

// Creates "logs", deletes entries last written more than 7 days ago, sets the log folder and
// writes the banner. Without an application data folder logging stays off for the run. The
// folder is set once: later calls change nothing.
void init_diag_log(const std::optional<std::filesystem::path>& app_data_dir);

// The log folder, when logging is on.
std::optional<std::filesystem::path> log_dir();

// Appends one line; never fails towards the caller; does nothing while logging is off. Returns
// whether the line went in.
bool diag_log_write(std::string_view text);

// Body of the one-shot thread of the `diag_log` command.
void diag_log_thread(std::string text);

// Pure pieces, for tests: "log-YYYY-MM-DD.txt" of a UTC time; the cleaned text (CR dropped, first
// 2000 characters, LF as " | "); the whole line with its UTC time and final line feed.
std::string log_file_name(std::uint64_t unix_ms);
std::string clean_log_text(std::string_view text);
std::string format_log_line(std::uint64_t unix_ms, std::string_view text);

// The steps of init_diag_log and diag_log_write on a given folder, so tests need not touch the
// once-only log folder. Pruning deletes every entry (any name) last written more than 7 days
// before `now_unix_seconds`; sub-folders are left alone. Appending returns whether the line went
// in.
void prune_old_logs(const std::filesystem::path& logs, std::int64_t now_unix_seconds);
bool append_log_line(const std::filesystem::path& dir, std::uint64_t unix_ms,
                     std::string_view text);

}  // namespace bw
