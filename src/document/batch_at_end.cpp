#include "document/batch_at_end.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/docx_fragment.h"
#include "document/file_io.h"
#include "document/insert.h"
#include "document/odt_fragment.h"
#include "document/text_paragraphs.h"
#include "document/zip_package.h"

namespace bw {
namespace {

// Declares both formats' prefixes, so a fragment alone reads as its document does.
constexpr std::string_view kFragmentOpen =
    "<fragment xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\">";
constexpr std::string_view kFragmentClose = "</fragment>";

// The last `count` paragraphs of `xml`, not counting the empty ones at its very end: office
// programs may leave one there after the last text.
std::deque<std::string> last_paragraphs(std::string_view xml, std::size_t count) {
  std::deque<std::string> tail;
  std::size_t empties = 0;
  read_text_paragraphs(xml, [&](std::string&& text) {
    if (text.empty()) {
      ++empties;
      return;
    }
    for (; empties > 0; --empties) {
      tail.emplace_back();
      if (tail.size() > count) tail.pop_front();
    }
    tail.push_back(std::move(text));
    if (tail.size() > count) tail.pop_front();
  });
  return tail;
}

// Whether the body's text, as a reader sees it, ends with the fragment's: an office program that
// saved the document since rewrote its markup, not its text.
bool text_ends_with(std::string_view text, std::string_view fragment) {
  std::string wrapped(kFragmentOpen);
  wrapped += fragment;
  wrapped += kFragmentClose;
  const std::deque<std::string> wanted = last_paragraphs(wrapped, wrapped.size());
  if (wanted.empty()) return false;
  return last_paragraphs(text, wanted.size()) == wanted;
}

}  // namespace

Result<bool> batch_at_end(const std::filesystem::path& document, const Batch& batch) {
  const std::string prefix = "can't open the document: ";
  auto opened = open_for_reading(document);
  if (!opened) return fail(prefix + opened.error());
  auto reader = ZipReader::open(std::move(*opened));
  if (!reader) return false;
  // The package tells its format: a link's name need not carry the target's extension.
  const ZipEntry* part = reader->find("word/document.xml");
  const bool word = part != nullptr;
  if (!word) part = reader->find("content.xml");
  if (part == nullptr) return false;
  auto text = reader->read(*part);
  if (!text) return fail(prefix + text.error());

  const std::string fragment = word ? docx_fragment(batch) : odt_fragment(batch);
  // Where the next batch would go is where this one ends, if it went in last.
  const std::optional<TextEdit> end =
      word ? docx_fragment_edit(*text, "") : odt_fragment_edit(*text, "");
  if (end && end->skip == 0 && end->at >= fragment.size() &&
      std::string_view(*text).substr(end->at - fragment.size(), fragment.size()) == fragment) {
    return true;
  }
  return text_ends_with(*text, fragment);
}

}  // namespace bw
