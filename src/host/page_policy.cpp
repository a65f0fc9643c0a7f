/*
 * Builds the page's content security policy by putting the server origin in place of each
 * "{server}" in the configured text.
 */
#include "host/page_policy.h"

#include <algorithm>

namespace bw {
namespace {

// Refuses anything that could split into a second source or directive: control bytes, blanks,
// separators, quotes or DEL.
bool is_one_source(std::string_view origin) {
  return !origin.empty() && std::none_of(origin.begin(), origin.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '\'' || c == '"' ||
           c == 0x7f;
  });
}

}  // namespace

std::string page_policy(std::string_view configured, std::string_view server_origin) {
  constexpr std::string_view kServer = "{server}";
  const std::string_view server = is_one_source(server_origin) ? server_origin : "";
  std::string out;
  // When nothing more is found, substr with npos appends the rest and the loop ends. With a
  // refused origin, "connect-src {server}" becomes "connect-src ".
  for (std::size_t at = 0;;) {
    const std::size_t found = configured.find(kServer, at);
    out.append(configured.substr(at, found - at));
    if (found == std::string_view::npos) break;
    out.append(server);
    at = found + kServer.size();
  }
  return out;
}

}  // namespace bw
