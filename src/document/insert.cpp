#include "document/insert.h"

namespace bw {
namespace {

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
    std::size_t open = before.rfind(kSectPr);
    std::size_t close = before.rfind(kChangeClose);
    if (open == std::string_view::npos && close == std::string_view::npos) break;
    if (close != std::string_view::npos && (open == std::string_view::npos || close > open)) {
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
  return std::string_view::npos;
}

std::string spliced(std::string_view text, std::size_t at, std::string_view fragment,
                    std::size_t skip = 0, std::string_view before = {},
                    std::string_view after = {}) {
  std::string out;
  out.reserve(text.size() + fragment.size() + before.size() + after.size());
  out.append(text.substr(0, at));
  out.append(before);
  out.append(fragment);
  out.append(after);
  out.append(text.substr(at + skip));
  return out;
}

}  // namespace

std::optional<std::string> insert_docx_fragment(std::string_view text, std::string_view fragment) {
  std::size_t end = text.rfind("</w:body>");
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t at = end;
  std::size_t sect = last_body_sect_pr(text, end);
  if (sect != std::string_view::npos &&
      text.substr(sect, end - sect).find("</w:p>") == std::string_view::npos) {
    at = sect;
  }
  return spliced(text, at, fragment);
}

std::optional<std::string> insert_odt_fragment(std::string_view text, std::string_view fragment) {
  std::size_t end = text.rfind("</office:text>");
  if (end != std::string_view::npos) return spliced(text, end, fragment);
  constexpr std::string_view kEmpty = "<office:text/>";
  std::size_t empty = text.rfind(kEmpty);
  if (empty == std::string_view::npos) return std::nullopt;
  return spliced(text, empty, fragment, kEmpty.size(), "<office:text>", "</office:text>");
}

}  // namespace bw
