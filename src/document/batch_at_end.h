// Whether a batch stands at the end of a document's body, as its append put it there: what a
// crash left undecided is read from the document itself.
#pragma once

#include <filesystem>

#include "core/records.h"
#include "core/result.h"

namespace bw {

// True when the document's text part holds the batch's fragment right before the body's end
// anchor, or when the body's paragraphs, read as plain text, end with the fragment's (an office
// program that saved the document since rewrites the markup, not the text; empty paragraphs it
// adds at the end do not count). False when neither holds, or the file is no Word or Writer
// package. Fails with "can't open the document: {reason}" when the document cannot be opened or
// read: it is out of reach, and nothing can be decided.
Result<bool> batch_at_end(const std::filesystem::path& document, const Batch& batch);

}  // namespace bw
