// What the document writer derives from the document's path: its format, the temporary path next
// to it and the stem its backups are named after.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

enum class DocFormat { Word, Writer };

struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;  // the text after the last "."
};

// Splits a file name at its last ".". No extension for a name without ".", one whose only "." is
// its first character, and "..". A name ending in "." has the empty extension.
NameParts split_file_name(std::string_view name);

// Word when the extension, lower-cased in ASCII, is exactly "docx"; Writer for anything else.
DocFormat doc_format(const std::filesystem::path& path);

// The file an append rewrites: a symbolic link's target (renaming over the link would replace the
// link and leave its document without the notes), else the path itself.
std::filesystem::path rewritten_file(const std::filesystem::path& document);

// The document's path with its extension replaced by "brindlewick-new" (added when it has none).
std::filesystem::path temporary_path(const std::filesystem::path& document);

// The file name without its extension, ill-formed UTF-8 replaced; "document" when there is no
// file name.
std::string backup_stem(const std::filesystem::path& document);

}  // namespace bw
