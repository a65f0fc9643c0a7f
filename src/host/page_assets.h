// Serving the page from the program's own origin out of the compressed table. No GTK here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/embedded_file.h"

namespace bw {

struct PageResponse {
  std::string key;  // the table key that answered
  std::string body;
  std::string content_type;
};

// The plain bytes of the entry with exactly this key; none when there is no such entry or its
// stream does not decode. Decompressed afresh on every call.
std::optional<std::string> load_asset(std::span<const EmbeddedFile> table, std::string_view key);

// Answers a request for `path` (the address's path, possibly with query or fragment): the file
// itself, else path + ".html", else path + "/index.html", else "/index.html".
PageResponse serve_page_request(std::span<const EmbeddedFile> table, std::string_view path);

// The key a request path names: query and fragment cut, one trailing "/" dropped,
// percent-decoded (ill-formed UTF-8 becomes U+FFFD), "/" and "\" both separating parts.
std::string page_key_for_path(std::string_view path);

}  // namespace bw
