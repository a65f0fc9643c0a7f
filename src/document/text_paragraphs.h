// The paragraphs of a Word or Writer text part as a reader sees them: plain text, no markup.
// One pass over the bytes, nothing kept but the paragraph being read, so parts of any size do.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bw {

// Calls `each` with the text of every paragraph of `xml` that stands in the body, in order:
// Word's w:p (text of w:t, w:tab as TAB, w:br and w:cr as LF) and Writer's text:p and text:h
// (white space collapsed as Writer does, text:s as blanks up to a bound no line reaches, text:tab
// as TAB, text:line-break as LF). Elements are matched by namespace, not by prefix. Paragraphs
// nested in another one (text boxes, notes, comments) belong to no body and are left out, as is
// what Writer keeps beside the text (outline numbers, tracked deletions, frames). Entities are
// decoded; markup that is cut short ends the reading.
void read_text_paragraphs(std::string_view xml, const std::function<void(std::string&&)>& each);

}  // namespace bw
