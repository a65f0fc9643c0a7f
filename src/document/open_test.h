// Whether Word or Writer holds a document open, judged only by the marker files those programs
// leave next to an open document: Writer's ".~lock.<name>#" and Word's "~$..." owner file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

// True when the Writer lock file exists or the document's folder holds a Word owner file. Never
// fails: a folder that cannot be listed counts as holding no marker. Reads names only.
bool document_is_open(const std::filesystem::path& path);

// The Word half of the test: whether one of `entries` (file names of the document's folder) is
// "~$" followed by at least 3 bytes that end the document's `name`, compared in full Unicode
// lower case.
bool has_word_owner_file(std::string_view name, const std::vector<std::string>& entries);

}  // namespace bw
