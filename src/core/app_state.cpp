#include "core/app_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/time_text.h"

namespace bw {
namespace {

struct StateCell {
  std::mutex mutex;
  AppState state;
  std::uint64_t revision = 0;  // under the mutex
};

constexpr std::size_t kMaxLogLines = 60;

}  // namespace

// Set once by start-up and never freed: threads may hold it until the process ends.
std::atomic<StateCell*> APP_STATE{nullptr};

bool set_app_state(AppState state) {
  auto* cell = new StateCell;
  cell->state = std::move(state);
  StateCell* expected = nullptr;
  if (!APP_STATE.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) {
    delete cell;
    return false;
  }
  return true;
}

namespace {

StateCell& started_cell() {
  StateCell* cell = APP_STATE.load(std::memory_order_acquire);
  if (cell == nullptr) {
    std::fputs("not started\n", stderr);
    std::abort();
  }
  return *cell;
}

}  // namespace

StateGuard lock_state() {
  StateCell& cell = started_cell();
  return StateGuard(cell.mutex, cell.state, cell.revision);
}

StateReader read_state() {
  StateCell& cell = started_cell();
  return StateReader(cell.mutex, cell.state, cell.revision);
}

void request_stop() {
  StateCell* cell = APP_STATE.load(std::memory_order_acquire);
  // The flag is atomic: setting it needs no lock, so a catch-up holding one cannot hold this up.
  if (cell != nullptr) cell->state.stopping.request();
}

void push_log_line(AppState& state, std::uint64_t count, std::string status, std::string message) {
  LogLine line{short_time_text(std::chrono::system_clock::now()), count, std::move(status),
               std::move(message)};
  state.log.insert(state.log.begin(), std::move(line));
  if (state.log.size() > kMaxLogLines) state.log.resize(kMaxLogLines);
}

}  // namespace bw
