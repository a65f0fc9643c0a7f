// Where a batch's XML goes in a document's text part, found by plain text search (nothing is
// parsed as XML). No value: the anchor is missing.
//
// The places are given as edits of the text as read, so the writer can stream the pieces into
// the package without building the changed text part in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

// `skip` bytes at `at` of the text are replaced by `text`.
struct TextEdit {
  std::size_t at = 0;
  std::size_t skip = 0;
  std::string text;
};

// The pieces of `text` with `edits` applied, in order; views into `text` and the edits. Sorts
// `edits` by place (edits at the same place keep their order); overlapping ones are a caller's
// fault.
std::vector<std::string_view> edited_pieces(std::string_view text, std::vector<TextEdit>& edits);

// The same, joined into one string.
std::string apply_edits(std::string_view text, std::vector<TextEdit> edits);

// In front of the body's own closing section properties, else in front of the last "</w:body>".
// A "<w:sectPr" counts only as the whole element name and never inside a tracked section change
// ("<w:sectPrChange>"), and not when a "</w:p>" follows it before "</w:body>".
std::optional<TextEdit> docx_fragment_edit(std::string_view text, std::string_view fragment);
std::optional<std::string> insert_docx_fragment(std::string_view text, std::string_view fragment);

// In front of the last "</office:text>", else into the last empty "<office:text/>".
std::optional<TextEdit> odt_fragment_edit(std::string_view text, std::string_view fragment);
std::optional<std::string> insert_odt_fragment(std::string_view text, std::string_view fragment);

}  // namespace bw
