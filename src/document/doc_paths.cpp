/*
 * Derives names from a document path: it splits a name at its last dot, picks the format from the
 * extension, resolves a link to the file it points to, and builds the temporary and backup names.
 */
#include "document/doc_paths.h"

#include <sys/stat.h>

#include "core/text.h"

namespace bw {

NameParts split_file_name(std::string_view name) {
  // Without this check, ".." would split into stem "." and an empty extension.
  if (name == "..") return {name, std::nullopt};
  std::size_t dot = name.rfind('.');
  // A leading dot gives no extension, so a name like ".docx" is all stem.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

DocFormat doc_format(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  auto extension = split_file_name(name).extension;
  if (extension && ascii_lower(*extension) == "docx") return DocFormat::Word;
  return DocFormat::Writer;
}

std::filesystem::path rewritten_file(const std::filesystem::path& document) {
  struct stat link;
  // Only a symbolic link is resolved; a plain file, or a path that lstat cannot see, keeps the
  // given path. If canonical fails, for example on a dangling link, the link path itself is
  // returned.
  if (::lstat(document.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return document;
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(document, error);
  return error ? document : real;
}

std::filesystem::path temporary_path(const std::filesystem::path& document) {
  std::string name = document.filename().native();
  std::string stem(split_file_name(name).stem);
  // For example, "report.docx" gives "report.brindlewick-new" in the same folder.
  return document.parent_path() / (stem + ".brindlewick-new");
}

std::string backup_stem(const std::filesystem::path& document) {
  std::string name = document.filename().native();
  if (name.empty() || name == "." || name == "..") return "document";
  return lossy_utf8(split_file_name(name).stem);
}

}  // namespace bw
