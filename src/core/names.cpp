/*
 * Derives display names: the last component of a path in Windows or POSIX form, and a name for
 * this machine. doc_file_name splits on either separator through split_components, and any text
 * taken from outside is checked or repaired as UTF-8 before it is returned.
 */
#include "core/names.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/text.h"

namespace bw {
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Empty pieces are skipped, so "a//b/" gives a and b; the loop runs up to i == size so that the
// last piece is flushed there.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string doc_file_name(std::string_view path) {
  // A drive ("C:") or the server and share of a UNC path ("\\host\share") are prefixes, never
  // names.
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
    path.remove_prefix(2);
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::vector<std::string_view> parts = split_components(path);
    // For "\\host\share\x" the parts are host, share and x; two or fewer parts mean there is only
    // a server and a share, with no name after them.
    if (parts.size() <= 2) return "";
    const std::string_view share = parts[1];
    path.remove_prefix(static_cast<std::size_t>(share.data() + share.size() - path.data()));
  }

  std::string_view last;
  for (std::string_view part : split_components(path)) {
    if (part != ".") last = part;
  }
  if (last.empty() || last == "..") return "";
  return lossy_utf8(last);
}

std::string pc_name() {
  if (auto name = env_text("COMPUTERNAME")) return *name;
  if (auto name = env_text("HOSTNAME")) return *name;
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && is_valid_utf8(host)) {
    return host;
  }
  return "PC";
}

}  // namespace bw
