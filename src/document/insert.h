// Where a batch's XML goes in a document's text part, found by plain text search (nothing is
// parsed as XML). No value: the anchor is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bw {

// In front of the body's own closing section properties, else in front of the last "</w:body>".
// A "<w:sectPr" counts only as the whole element name and never inside a tracked section change
// ("<w:sectPrChange>"), and not when a "</w:p>" follows it before "</w:body>".
std::optional<std::string> insert_docx_fragment(std::string_view text, std::string_view fragment);

// In front of the last "</office:text>", else into the last empty "<office:text/>".
std::optional<std::string> insert_odt_fragment(std::string_view text, std::string_view fragment);

}  // namespace bw
