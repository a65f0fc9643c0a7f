// The two commands with which the user picks the document notes go into: make a new one that
// holds only the title "Phone notes", or choose an existing .docx or .odt file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "document/doc_dialogs.h"

namespace bw {

// Asks for a place and name in the save dialog and writes a new Word or Writer document there.
// The path written, or nothing when the dialog was cancelled; the caller makes it the chosen one.
Result<std::optional<std::filesystem::path>> new_doc(DocDialogs& dialogs);

// Asks for an existing document in the open dialog: the answer as it stands, or nothing when
// cancelled. Checks nothing about the file: problems show at the next append.
std::optional<std::string> choose_doc(DocDialogs& dialogs);

// The path new_doc writes for a dialog answer: the extension becomes "docx" unless it is "docx"
// or "odt" in any case.
std::filesystem::path new_doc_path(const std::filesystem::path& answer);

// Writes the package of a new document at `path` (Writer for an "odt" extension in any case,
// Word otherwise) through a temporary file renamed into place. With `may_replace` false an
// existing file at `path` is never replaced.
Status write_new_document(const std::filesystem::path& path, bool may_replace);

}  // namespace bw
