/*
 * Turns the text of a box file into one note. The text is cleaned first: leading byte-order marks
 * are dropped and CR LF becomes LF. It is then split into lines. The first line gives the title.
 * `next_checklist_item` walks the remaining lines through a span it shortens as it goes. If any
 * line is a checklist line the note is a list, else text. `flatten_checklist` later turns a list
 * note back into text.
 */
#include "box_folder/checklist_lines.h"

#include <string>
#include <vector>

#include "core/text.h"

namespace bw {

namespace {

struct Prefix {
  std::string_view bytes;
  bool done;
  std::size_t shortest_line;  // in bytes, of the trimmed line
};

// Tried in this order; the first that fits wins.
constexpr Prefix kPrefixes[] = {
    {"- [ ]", false, 5},  {"- [x]", true, 5},  {"- [X]", true, 5},
    {"[ ]", false, 3},    {"[x]", true, 3},    {"[X]", true, 3},
    {"\u2610", false, 3}, {"\u2611", true, 3}, {"\u2612", true, 3},
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Lines split at line feeds (CR LF already made LF); a final line feed ends the last line rather
// than starting an empty one, and a carriage return before a line feed goes with it.
std::vector<std::string_view> split_lines(std::string_view content) {
  // For example "a\n\nb\n" gives "a", "", "b".
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<Item> checklist_item(std::string_view line) {
  const std::string_view t = trim_white_space(line);
  for (const Prefix& prefix : kPrefixes) {
    // Example: "  - [x]  bread " trims to "- [x]  bread", matches the second prefix, and gives
    // item "bread", done.
    if (t.size() < prefix.shortest_line || !t.starts_with(prefix.bytes)) continue;
    const std::string_view rest = trim_white_space(t.substr(prefix.bytes.size()));
    // A bare prefix such as "[x]" with nothing after it tries the remaining prefixes, then gives
    // no item.
    if (!rest.empty()) return Item{std::string(rest), prefix.done};
  }
  return std::nullopt;
}

std::optional<Item> next_checklist_item(std::span<const std::string_view>& lines) {
  while (!lines.empty()) {
    std::optional<Item> item = checklist_item(lines.front());
    // The line is used up even when it is not an item, so each call shortens the span and the
    // caller's loop ends.
    lines = lines.subspan(1);
    if (item) return item;
  }
  return std::nullopt;
}

Note note_from_text(std::string_view content, std::string_view stem) {
  while (content.starts_with(kBom)) content.remove_prefix(kBom.size());
  std::string unified;
  unified.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Only CR LF pairs lose their CR; a lone CR stays in the text.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    unified += content[i];
  }
  const std::vector<std::string_view> lines = split_lines(unified);

  Note note;
  if (!lines.empty()) {
    std::string_view title = trim_white_space(lines.front());
    while (title.starts_with('#')) title.remove_prefix(1);
    note.title = std::string(trim_white_space(title));
  }
  if (note.title.empty()) note.title = std::string(stem);

  std::span<const std::string_view> rest(lines);
  if (!rest.empty()) rest = rest.subspan(1);
  // A copy, so `rest` still holds every line for the text body below.
  std::span<const std::string_view> cursor = rest;
  while (std::optional<Item> item = next_checklist_item(cursor)) {
    note.items.push_back(std::move(*item));
  }
  // Once any line is an item, the lines that are not items are dropped.
  if (!note.items.empty()) {
    note.kind = "list";
    return note;
  }
  note.kind = "text";
  std::string body;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i > 0) body += '\n';
    body += rest[i];
  }
  note.text = std::string(trim_white_space(body));
  return note;
}

void flatten_checklist(Note& note) {
  if (note.kind != "list") return;
  std::string text;
  for (std::size_t i = 0; i < note.items.size(); ++i) {
    if (i > 0) text += '\n';
    text += note.items[i].done ? "\u2611 " : "\u2610 ";
    text += note.items[i].t;
  }
  note.kind = "text";
  note.text = std::move(text);
  note.items.clear();
}

}  // namespace bw
