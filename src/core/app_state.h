// The one process-wide state and its lock. Steps that need the lock held take `AppState&`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/records.h"

namespace bw {

// A flag read and set without the state lock; copies take its value.
struct StopFlag {
  std::atomic<bool> set{false};
  StopFlag() = default;
  StopFlag(const StopFlag& other) : set(other.set.load()) {}
  StopFlag& operator=(const StopFlag& other) {
    set.store(other.set.load());
    return *this;
  }
  bool requested() const { return set.load(std::memory_order_acquire); }
  void request() { set.store(true, std::memory_order_release); }
};

struct AppState {
  std::filesystem::path data_dir;
  // What the data files are written through; tests hand in one that fails on purpose.
  std::shared_ptr<FileSystem> file_system = os_file_system();
  Settings settings;
  std::vector<Batch> pending;
  std::vector<LogLine> log;
  std::vector<InNote> inbox;
  std::vector<OutNote> outbox;
  std::uint16_t port = 0;
  // The last save failed: something in memory is not on the disk. Set and cleared by save_state
  // only; the retry worker and the end of the program save again while it is set.
  bool unsaved = false;
  // The program is ending: long work under the lock (a catch-up) stops after the step in hand, so
  // the last save can take the lock. Set without the lock, by request_stop.
  StopFlag stopping;
};

// Scoped, exclusive access to the state; releasing it unlocks. Not re-entrant. Every hold counts
// as a change of the state, whether or not anything was changed: so no change, by whichever
// thread or step, can go unnoticed by what keeps copies made from the state.
class StateGuard {
 public:
  StateGuard(std::mutex& mutex, AppState& state, std::uint64_t& revision)
      : lock_(mutex), state_(&state) {
    ++revision;
  }
  AppState& operator*() { return *state_; }
  AppState* operator->() { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  AppState* state_;
};

// Scoped, exclusive access for reading only; it does not count as a change. Not re-entrant,
// and never held together with a StateGuard.
class StateReader {
 public:
  StateReader(std::mutex& mutex, const AppState& state, const std::uint64_t& revision)
      : lock_(mutex), state_(&state), revision_(revision) {}
  const AppState& operator*() const { return *state_; }
  const AppState* operator->() const { return state_; }
  // The number of StateGuard holds so far: while it stays the same, so does the state.
  std::uint64_t revision() const { return revision_; }

 private:
  std::unique_lock<std::mutex> lock_;
  const AppState* state_;
  std::uint64_t revision_;
};

// Places the state in APP_STATE. Set exactly once; a second call returns false and changes
// nothing.
bool set_app_state(AppState state);

// Wait for the lock. Before set_app_state this is a program error: they stop with "not started".
StateGuard lock_state();
StateReader read_state();

// Asks work under the lock to stop soon, without waiting for the lock. Does nothing before
// set_app_state.
void request_stop();

// Puts a log line with the local time at the front of the log list and keeps at most 60.
void push_log_line(AppState& state, std::uint64_t count, std::string status, std::string message);

}  // namespace bw
