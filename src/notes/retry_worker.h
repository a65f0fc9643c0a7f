// The background retry of waiting batches: every interval (15 s by default, the first time one
// interval after start) the queue is tried against the document again.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/app_state.h"
#include "core/result.h"
#include "document/append.h"

namespace bw {

inline constexpr std::chrono::milliseconds RETRY_INTERVAL = std::chrono::seconds(15);

enum class RetryOutcome {
  idle,    // nothing was waiting; nothing touched
  added,   // every waiting batch went in; logged and saved
  failed,  // some batch stayed queued; saved only when an earlier batch of the pass went in
};

// Writes the waiting batches; the document append, or a stand-in in tests.
using AppendStep = Status (*)(AppState& state);

// One pass over the queue. The caller holds the state lock.
RetryOutcome retry_pending_once(AppState& state, AppendStep append = append_to_document);

// After a failed save, saves again; nothing otherwise. The caller holds the state lock.
void save_if_unsaved(AppState& state);

// The worker's thread body: sleeps `interval` without the lock, then runs one pass under it:
// a save when the last one failed, then the queue. Runs until `stop` is requested (never, with
// the default token).
void retry_pending_loop(std::chrono::milliseconds interval = RETRY_INTERVAL,
                        std::stop_token stop = {});

}  // namespace bw
