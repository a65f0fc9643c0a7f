/*
 * Serves the page's files out of a table of Brotli-compressed entries. A request path has its
 * query and fragment cut, one trailing slash dropped, and is percent-decoded and made valid UTF-8.
 * It is then turned into a "/a/b" key. serve_page_request tries up to four keys in turn;
 * load_asset decompresses the first entry found, and the content type comes from the body, then
 * from the extension. Nothing is cached, so each request decodes its entry again.
 */
#include "host/page_assets.h"

#include <brotli/decode.h>

#include <cctype>
#include <memory>
#include <vector>

#include "core/text.h"

namespace bw {
namespace {

// Gives -1 for a non-hex character, so percent_decode keeps such a '%' as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes only a '%' followed by two hex digits, so "%4g" or a '%' near the end is copied
    // literally. A decoded "%2F" becomes '/', which key_from_parts then splits on.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "/" followed by the non-empty parts of `path`, split at "/" and "\".
std::string key_from_parts(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // Runs to i == size so the last part is flushed, and skips empty parts. "a//b\\c" gives
  // "/a/b/c", and a path of separators alone gives "/".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) {
        key += '/';
        key.append(path.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return key.empty() ? "/" : key;
}

// The decoded path with no leading "/"; "index.html" when nothing is left.
std::string request_path(std::string_view raw) {
  std::size_t cut = raw.find_first_of("?#");
  if (cut != std::string_view::npos) raw = raw.substr(0, cut);
  // Drops a single trailing slash so that "docs/" becomes "docs", and the "docs/index.html"
  // candidate can then answer.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = lossy_utf8(percent_decode(raw));
  // Example: a request for "/" loses its trailing slash, leaves nothing, and becomes "index.html".
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

bool looks_like_html(std::string_view body) {
  std::size_t i = 0;
  // Skips a UTF-8 byte order mark and leading whitespace. It then lowercases at most 14 bytes, the
  // length of "<!doctype html".
  if (body.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' ||
                             body[i] == '\n' || body[i] == '\f')) {
    ++i;
  }
  std::string head;
  for (std::size_t j = i; j < body.size() && head.size() < 14; ++j) {
    head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(body[j]))));
  }
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

std::string content_type_for(std::string_view path, std::string_view body) {
  // The body is checked first, so an HTML body is text/html whatever the name.
  if (looks_like_html(body)) return "text/html";
  // Takes the extension from the request path, not from the key that answered. So "about",
  // answered by "about.html", has no extension, and only the body check can make it text/html.
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : name.substr(dot + 1)) {
      ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> load_asset(std::span<const EmbeddedFile> table, std::string_view key) {
  const EmbeddedFile* entry = nullptr;
  for (const EmbeddedFile& e : table) {
    if (e.key == key) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;

  // The unique_ptr frees the decoder on every return path.
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  out.reserve(entry->data.size());
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::size_t available_in = entry->data.size();
  const std::uint8_t* next_in = entry->data.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    // Keeps what this round produced before looking at the result, since the final round can also
    // write output.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was stored.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    // The chunk filled up, so it goes round again with a fresh chunk. All input was given at once,
    // so any other non-success result means a corrupt or truncated stream.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or the input ended before the stream did.
    return std::nullopt;
  }
}

// Uses the same steps as the first candidate of serve_page_request, so it names the key a direct
// hit would answer with.
std::string page_key_for_path(std::string_view path) {
  return key_from_parts(request_path(path));
}

PageResponse serve_page_request(std::span<const EmbeddedFile> table, std::string_view raw) {
  std::string path = request_path(raw);
  // Example: "guide" tries "/guide", "/guide.html", "/guide/index.html", then "/index.html".
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = key_from_parts(candidate);
    if (auto body = load_asset(table, key)) {
      PageResponse response;
      response.content_type = content_type_for(path, *body);
      response.key = std::move(key);
      response.body = std::move(*body);
      return response;
    }
  }
  // Only a table without a readable index.html gets here.
  return PageResponse{"", "", "text/plain"};
}

}  // namespace bw
