#include "core/watchdog.h"

#include <chrono>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/diag_log.h"

namespace bw {
namespace {

constexpr std::uint64_t kStuckAfterMs = 2500;
constexpr std::uint64_t kAnsweringBelowMs = 1000;
constexpr std::uint64_t kReportEveryMs = 30000;

// Differences never wrap when the clock is set back.
std::uint64_t elapsed(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

// In whole numbers: printf would write the locale's decimal mark, a comma in many.
std::string tenths_of_seconds(std::uint64_t ms) {
  const std::uint64_t tenths = ms / 100 + (ms % 100 >= 50 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::optional<std::string> watchdog_tick(WatchdogState& state, std::uint64_t now_ms,
                                         std::uint64_t last_beat_ms) {
  // A heartbeat in the future means the clock was set back: count the window as answering.
  const std::uint64_t age = elapsed(now_ms, last_beat_ms);
  if (!state.stuck) {
    if (age < kStuckAfterMs) return std::nullopt;
    state.stuck = true;
    state.stuck_since = now_ms - age;
    state.last_report = now_ms;
    return "!!! WINDOW STUCK - not answering for " + tenths_of_seconds(age) +
           " s (still waiting...)";
  }
  if (age < kAnsweringBelowMs) {
    state.stuck = false;
    return "!!! window answering again - it was stuck for " +
           tenths_of_seconds(elapsed(now_ms, state.stuck_since)) + " s";
  }
  if (elapsed(now_ms, state.last_report) >= kReportEveryMs) {
    state.last_report = now_ms;
    return "!!! still stuck - " + std::to_string(elapsed(now_ms, state.stuck_since) / 1000) +
           " s so far";
  }
  return std::nullopt;
}

void heartbeat() {
  LAST_BEAT_MS.store(now_ms());
}

void window_watchdog_loop(std::function<void()> post_heartbeat) {
  WatchdogState state;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Look at the answer to the last heartbeat before asking for the next one: asked first, a
    // window that was only paused together with this thread would answer before it is looked at.
    try {
      if (auto line = watchdog_tick(state, now_ms(), LAST_BEAT_MS.load())) diag_log_write(*line);
    } catch (...) {
      // Out of memory for one line; the next round tries again.
    }
    try {
      if (post_heartbeat) post_heartbeat();
    } catch (...) {
      // The host shutting down: the stall then shows up in the log like any other.
    }
  }
}

}  // namespace bw
