// Appends the waiting batches to the chosen Word or Writer document.
#pragma once

#include <filesystem>
#include <functional>

#include "core/app_state.h"
#include "core/result.h"
#include "document/append_record.h"

namespace bw {

// Writes every waiting batch, oldest first, into the document of the settings; marks the inbox
// entries of each written batch, removes it from pending and saves the data files before the
// next batch. Each replacement of the document is recorded in the data folder first; a batch
// whose record cannot be saved waits, and so do the batches after one whose save failed. The
// caller holds the state lock. Fails with one user-facing text; the failed batch and those after
// it stay queued.
Status append_to_document(AppState& state);

// The same, telling which data files the saves during the call wrote.
Status append_to_document(AppState& state, WrittenFiles* written);

// The last step of a batch: the finished temporary file takes the document's place. Fails with
// the system's error text.
using ReplaceDocument = std::function<Status(const std::filesystem::path& temporary,
                                             const std::filesystem::path& document)>;

// The same, with the replace step given (tests make it fail or look around at that moment).
Status append_to_document(AppState& state, const ReplaceDocument& replace,
                          WrittenFiles* written = nullptr);

}  // namespace bw
