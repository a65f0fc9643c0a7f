// The fixed texts of a new document's package.
#pragma once

#include <string_view>

namespace bw {

// Writer: "mimetype" (stored), "META-INF/manifest.xml", "content.xml" with {TITLE}.
extern const std::string_view ODT_MIMETYPE;
extern const std::string_view ODT_MANIFEST;
extern const std::string_view ODT_CONTENT_TEMPLATE;

// Word: "[Content_Types].xml", "_rels/.rels", "word/document.xml" with {BODY}, and the title
// paragraph that replaces {BODY}, with its text slot {}.
extern const std::string_view DOCX_CONTENT_TYPES;
extern const std::string_view DOCX_RELS;
extern const std::string_view DOCX_DOCUMENT_TEMPLATE;
extern const std::string_view DOCX_TITLE_PARAGRAPH;

// The title every new document carries.
inline constexpr std::string_view kNewDocTitle = "Phone notes";

}  // namespace bw
