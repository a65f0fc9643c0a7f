// Notes in the diagnostic log when the window (main) thread stops answering its heartbeats.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bw {

struct WatchdogState {
  bool stuck = false;
  std::uint64_t stuck_since = 0;  // last heartbeat seen before the window counted as stuck
  std::uint64_t last_report = 0;  // time of the latest stuck or still-stuck line
};

// One round of the watchdog at `now_ms` with the main thread's last heartbeat at `last_beat_ms`
// (both milliseconds since 1970). Returns the line to write to the log, if any.
std::optional<std::string> watchdog_tick(WatchdogState& state, std::uint64_t now_ms,
                                         std::uint64_t last_beat_ms);

// Stores the current time in LAST_BEAT_MS. Runs on the main thread.
void heartbeat();

// Thread body, never returns: every 500 ms posts the heartbeat to the main thread through
// `post_heartbeat` (which must not block) and logs what watchdog_tick says.
[[noreturn]] void window_watchdog_loop(std::function<void()> post_heartbeat);

}  // namespace bw
