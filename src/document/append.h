// Appends the waiting batches to the chosen Word or Writer document.
#pragma once

#include "core/app_state.h"
#include "core/result.h"

namespace bw {

// Writes every waiting batch, oldest first, into the document of the settings; marks the inbox
// entries of each written batch and removes it from pending. The caller holds the state lock.
// Fails with one user-facing text; the failed batch and those after it stay queued.
Status append_to_document(AppState& state);

}  // namespace bw
