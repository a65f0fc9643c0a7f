// Checklist lines of a box text file ("- [ ] milk", "[x] bread", "☐ eggs") and the text form of
// a box file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records.h"

namespace bw {

// The item of one line when it is a checklist line.
std::optional<Item> checklist_item(std::string_view line);

// Takes lines from the front of `lines` until one is a checklist line and returns its item;
// nothing when the lines run out.
std::optional<Item> next_checklist_item(std::span<const std::string_view>& lines);

// The one note of a .txt or .md file: the first line is the title (leading "#" dropped; the
// file's stem when that leaves nothing); the rest is a checklist when any line is one, else text.
Note note_from_text(std::string_view content, std::string_view stem);

// A "From Claude" checklist as plain text, one "☑ t" or "☐ t" line per item; other kinds unchanged.
void flatten_checklist(Note& note);

}  // namespace bw
