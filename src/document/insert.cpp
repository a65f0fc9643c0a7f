#include "document/insert.h"

#include <algorithm>
#include <cstring>

namespace bw {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The last place of `needle` in `text`. Text parts run to megabytes, and the library's rfind
// compares at every byte: this jumps between the places of the needle's first byte.
std::size_t find_last(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text.size();
  if (needle.size() > text.size()) return npos;
  std::size_t limit = text.size() - needle.size() + 1;  // candidates lie below this
  while (limit > 0) {
    const void* hit = ::memrchr(text.data(), needle[0], limit);
    if (!hit) return npos;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (text.substr(at, needle.size()) == needle) return at;
    limit = at;
  }
  return npos;
}

constexpr std::string_view kSectPr = "<w:sectPr";
constexpr std::string_view kChangeOpen = "<w:sectPrChange";
constexpr std::string_view kChangeClose = "</w:sectPrChange";

// Whether the byte at `at` ends an element name: a blank, ">" or "/".
bool ends_name(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/';
}

// Whether the start tag at `at` closes itself ("<... />").
bool self_closing(std::string_view text, std::size_t at) {
  std::size_t close = text.find('>', at);
  return close != std::string_view::npos && text[close - 1] == '/';
}

// The last "<w:sectPr" element start before `end` that is not inside a tracked change. Walks
// backwards: a change's end tag opens a nesting level, its start tag closes it again.
std::size_t last_body_sect_pr(std::string_view text, std::size_t end) {
  std::size_t depth = 0;
  std::string_view before = text.substr(0, end);
  while (!before.empty()) {
    std::size_t open = find_last(before, kSectPr);
    // Change ends before the last start tag no longer matter: nothing is left to find.
    if (open == npos) break;
    std::size_t close = find_last(before.substr(open), kChangeClose);
    if (close != npos) {
      close += open;
      if (ends_name(text, close + kChangeClose.size())) ++depth;
      before = before.substr(0, close);
      continue;
    }
    if (text.substr(open, kChangeOpen.size()) == kChangeOpen &&
        ends_name(text, open + kChangeOpen.size())) {
      if (depth > 0 && !self_closing(text, open)) --depth;
    } else if (ends_name(text, open + kSectPr.size()) && depth == 0) {
      return open;
    }
    before = before.substr(0, open);
  }
  return npos;
}

}  // namespace

std::vector<std::string_view> edited_pieces(std::string_view text, std::vector<TextEdit>& edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& a, const TextEdit& b) { return a.at < b.at; });
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * edits.size() + 1);
  std::size_t from = 0;
  for (const TextEdit& edit : edits) {
    pieces.push_back(text.substr(from, edit.at - from));
    pieces.push_back(edit.text);
    from = edit.at + edit.skip;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

std::string apply_edits(std::string_view text, std::vector<TextEdit> edits) {
  std::string out;
  std::size_t size = 0;
  const std::vector<std::string_view> pieces = edited_pieces(text, edits);
  for (std::string_view piece : pieces) size += piece.size();
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

std::optional<TextEdit> docx_fragment_edit(std::string_view text, std::string_view fragment) {
  std::size_t end = find_last(text, "</w:body>");
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t at = end;
  std::size_t sect = last_body_sect_pr(text, end);
  if (sect != std::string_view::npos &&
      text.substr(sect, end - sect).find("</w:p>") == std::string_view::npos) {
    at = sect;
  }
  return TextEdit{at, 0, std::string(fragment)};
}

std::optional<std::string> insert_docx_fragment(std::string_view text, std::string_view fragment) {
  auto edit = docx_fragment_edit(text, fragment);
  if (!edit) return std::nullopt;
  return apply_edits(text, {std::move(*edit)});
}

std::optional<TextEdit> odt_fragment_edit(std::string_view text, std::string_view fragment) {
  std::size_t end = find_last(text, "</office:text>");
  if (end != std::string_view::npos) return TextEdit{end, 0, std::string(fragment)};
  constexpr std::string_view kEmpty = "<office:text/>";
  std::size_t empty = find_last(text, kEmpty);
  if (empty == std::string_view::npos) return std::nullopt;
  return TextEdit{empty, kEmpty.size(), "<office:text>" + std::string(fragment) + "</office:text>"};
}

std::optional<std::string> insert_odt_fragment(std::string_view text, std::string_view fragment) {
  auto edit = odt_fragment_edit(text, fragment);
  if (!edit) return std::nullopt;
  return apply_edits(text, {std::move(*edit)});
}

}  // namespace bw
