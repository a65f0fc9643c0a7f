#include "notes/retry_worker.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "core/data_files.h"
#include "core/diag_log.h"
#include "core/names.h"
#include "document/append_record.h"

namespace bw {

RetryOutcome retry_pending_once(AppState& state, AppendStep append) {
  if (state.pending.empty()) return RetryOutcome::idle;

  std::uint64_t count = 0;
  for (const Batch& batch : state.pending) count += batch.notes.size();
  const std::size_t waiting_before = state.pending.size();

  const Status appended = append(state);
  if (appended.ok()) {
    push_log_line(state, count, "added",
                  "Waiting notes added to " + doc_file_name(state.settings.doc));
    // A failed save is in the diagnostic log; the next save tries again.
    (void)save_state(state);
    return RetryOutcome::added;
  }
  // Batches written before the failure are already in the document and marked in the inbox:
  // save now, or a restart would find them waiting and write them a second time.
  if (state.pending.size() != waiting_before) (void)save_state(state);
  return RetryOutcome::failed;
}

void save_if_unsaved(AppState& state) {
  if (!state.unsaved) return;
  // A failure is in the diagnostic log and keeps the mark: the next pass tries again.
  (void)save_state(state);
  // The record of a document replacement that waited only for this save can go with it.
  if (!state.unsaved) (void)settle_append_record(state);
}

void retry_pending_loop(std::chrono::milliseconds interval, std::stop_token stop) {
  std::mutex sleep_mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> sleeping(sleep_mutex);
      wake.wait_for(sleeping, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      // Nothing to do: a look without taking the state for writing, which would count as a
      // change and so make the page's next state report be built again.
      if (const StateReader look = read_state(); look->pending.empty() && !look->unsaved) continue;
      auto guard = lock_state();
      save_if_unsaved(*guard);
      (void)retry_pending_once(*guard);
    } catch (const std::exception& error) {
      diag_log_write(std::string("!!! retry worker: ") + error.what());
    } catch (...) {
      diag_log_write("!!! retry worker: unknown failure");
    }
  }
}

}  // namespace bw
