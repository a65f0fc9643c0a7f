// OpenDocument text paragraphs for one waiting batch, and the two automatic heading styles
// they name, built as plain text over content.xml.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "document/insert.h"

namespace bw {

// An empty Standard paragraph, the batch heading and each note's heading and lines.
std::string odt_fragment(const Batch& batch);

// One heading with the style Brindlewick_H<level> and outline level <level>.
std::string odt_heading(int level, std::string_view text);

// One Standard paragraph; runs of blanks between words become a blank and <text:s/>, a run at
// the start (or after a CR) becomes <text:s/> alone, trailing blanks vanish.
std::string odt_paragraph(std::string_view line);

// The text as OpenDocument character data: markup characters become entities, TAB becomes
// <text:tab/>, LF and CR stay, characters not allowed in XML (other controls, U+FFFE, U+FFFF,
// ill-formed bytes) are dropped.
std::string odt_escape(std::string_view text);

// Where the Brindlewick_H2/H3 styles block goes in content.xml: into the first automatic styles
// element, else a new one in front of the body. None when there is no such place.
std::optional<TextEdit> writer_styles_edit(std::string_view content);

// `with_fragment` with the Brindlewick_H2/H3 styles block added, unless `as_read` (content.xml
// as it came out of the document) already names Brindlewick_H2.
std::string add_writer_styles(std::string_view as_read, std::string_view with_fragment);

// The 521-character block of the two heading styles.
inline constexpr std::string_view WRITER_HEADING_STYLES =
    "<style:style style:name=\"Brindlewick_H2\" style:family=\"paragraph\">"
    "<style:paragraph-properties fo:margin-top=\"0.35cm\" fo:margin-bottom=\"0.15cm\" "
    "fo:keep-with-next=\"always\"/>"
    "<style:text-properties fo:font-size=\"15pt\" fo:font-weight=\"bold\" "
    "fo:color=\"#1d4f91\"/></style:style>"
    "<style:style style:name=\"Brindlewick_H3\" style:family=\"paragraph\">"
    "<style:paragraph-properties fo:margin-top=\"0.25cm\" fo:margin-bottom=\"0.08cm\" "
    "fo:keep-with-next=\"always\"/>"
    "<style:text-properties fo:font-size=\"12pt\" fo:font-weight=\"bold\"/></style:style>";

}  // namespace bw
