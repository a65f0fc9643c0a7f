// The one process-wide state and its lock. Steps that need the lock held take `AppState&`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/records.h"

namespace bw {

struct AppState {
  std::filesystem::path data_dir;
  Settings settings;
  std::vector<Batch> pending;
  std::vector<LogLine> log;
  std::vector<InNote> inbox;
  std::vector<OutNote> outbox;
  std::uint16_t port = 0;
};

// Scoped, exclusive access to the state; releasing it unlocks. Not re-entrant.
class StateGuard {
 public:
  StateGuard(std::mutex& mutex, AppState& state) : lock_(mutex), state_(&state) {}
  AppState& operator*() { return *state_; }
  AppState* operator->() { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  AppState* state_;
};

// Places the state in APP_STATE. Set exactly once; a second call returns false and changes
// nothing.
bool set_app_state(AppState state);

// Waits for the lock. Before set_app_state this is a program error: it stops with "not started".
StateGuard lock_state();

// Puts a log line with the local time at the front of the log list and keeps at most 60.
void push_log_line(AppState& state, std::uint64_t count, std::string status, std::string message);

}  // namespace bw
