// WordprocessingML paragraphs for one waiting batch, built as plain text. Only direct
// formatting is used, so the package needs no style, numbering or relationship part.
#pragma once

#include <string>
#include <string_view>

#include "core/records.h"

namespace bw {

// An empty separator paragraph, the batch heading and each note's heading and lines.
std::string docx_fragment(const Batch& batch);

// One bold heading paragraph; level 2 is the batch heading, any other level a note heading.
std::string docx_heading(int level, std::string_view text);

// One body paragraph; a line that is empty after trimming gives "<w:p/>".
std::string docx_paragraph(std::string_view line);

// The runs of one line: TABs become tab runs, the rest preserved text runs. `run_properties`
// goes unchanged into every run (empty for body text).
std::string docx_runs(std::string_view line, std::string_view run_properties);

// The text as WordprocessingML character data: markup characters become entities, characters
// not allowed in XML (controls other than TAB, U+FFFE, U+FFFF, ill-formed bytes) are dropped.
std::string docx_escape(std::string_view text);

// A whole batch in one format's markup: an empty paragraph, the batch heading "Phone notes –
// <when>", then for each note its heading (the trimmed title, else "Checklist" for kind "list",
// else "Note") and its lines (the non-empty items of a list with their boxes, then the text's
// lines: trailing white space removed, CR LF or LF breaks, every piece kept). Both formats make the
// same selection; only the markup differs.
using ParagraphMarkup = std::string (*)(std::string_view line);
using HeadingMarkup = std::string (*)(int level, std::string_view text);
std::string batch_fragment(const Batch& batch, ParagraphMarkup paragraph, HeadingMarkup heading);

}  // namespace bw
