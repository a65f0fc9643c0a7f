/*
 * Table tests for turning lines and file content into checklist items and notes: checklist_item
 * reads one line into an Item or nothing, next_checklist_item walks a span of lines and uses it
 * up, note_from_text splits content into a title and either a list or a text body, and
 * flatten_checklist turns a list note into text in place. The cases show the expected results of
 * those calls.
 */
#include "box_folder/checklist_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace bw {
namespace {

// Each case pairs one line with the Item it must give, or nullopt. An "x" or "X" inside the
// brackets, and the two crossed ballot boxes, count as done.
TEST(ChecklistItem, PrefixesInOrder) {
  struct Case {
    std::string_view line;
    std::optional<Item> expected;
  };
  const Case cases[] = {
      {"- [ ] milk", Item{"milk", false}},
      {"  - [x]   bread  ", Item{"bread", true}},
      {"- [X] eggs", Item{"eggs", true}},
      {"[ ] tea", Item{"tea", false}},
      {"[x]done", Item{"done", true}},
      {"[X] jam", Item{"jam", true}},
      {"\u2610 open", Item{"open", false}},
      {"\u2611 ticked", Item{"ticked", true}},
      {"\u2612 spare", Item{"spare", true}},
      {"\t\u3000- [ ] wide\u00A0", Item{"wide", false}},  // Unicode white space is trimmed
      // "- [ ]" leaves nothing, and no later prefix fits "- [ ]".
      {"- [ ]", std::nullopt},
      {"- [ ]    ", std::nullopt},
      {"-[ ] tight", std::nullopt},
      {"* [ ] star", std::nullopt},
      {"[]", std::nullopt},
      {"\u2610", std::nullopt},
      {"remember the bags", std::nullopt},
      {"", std::nullopt},
      // The first prefix that fits wins, and its rest is taken whole.
      {"- [ ] [x] both", Item{"[x] both", false}},
  };
  // The failing line goes into the message because this loop has no SCOPED_TRACE to name the case.
  for (const Case& c : cases) {
    EXPECT_EQ(checklist_item(c.line), c.expected) << "line: " << c.line;
  }
}

TEST(ChecklistItem, NextItemSkipsOtherLinesAndStopsAtTheEnd) {
  const std::vector<std::string_view> lines = {"intro", "- [ ] a", "", "[x] b", "outro"};
  // The span works as a cursor: each call moves it past every line it looks at. So the last call
  // also uses up "outro" and leaves the span empty.
  std::span<const std::string_view> cursor(lines);
  EXPECT_EQ(next_checklist_item(cursor), (Item{"a", false}));
  EXPECT_EQ(next_checklist_item(cursor), (Item{"b", true}));
  EXPECT_EQ(next_checklist_item(cursor), std::nullopt);
  EXPECT_TRUE(cursor.empty());
}

// Expected notes follow Note{title, kind, text, items}: a list keeps its text empty, and a text
// note keeps its items empty.
Note list(std::string title, std::vector<Item> items) {
  return Note{std::move(title), "list", "", std::move(items)};
}
Note text(std::string title, std::string body) {
  return Note{std::move(title), "text", body, {}};
}

TEST(NoteFromText, TitleAndBody) {
  struct Case {
    const char* name;
    std::string_view content;
    Note expected;
  };
  // "stem" is passed as the file stem, so a case with no usable title line, such as a lone "##" or
  // an empty file, expects it as the title. The first line is the title even when it looks like a
  // checklist item.
  const Case cases[] = {
      {"shopping list", "# Shopping\n- [ ] milk\n- [x] bread\nremember the bags\n",
       list("Shopping", {{"milk", false}, {"bread", true}})},
      {"crlf and byte-order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "Title\r\n- [ ] a\r\n",
       list("Title", {{"a", false}})},
      {"first line keeps its prefix", "- [ ] first\n- [ ] second",
       list("- [ ] first", {{"second", false}})},
      {"only hashes give the stem", "##\nbody", text("stem", "body")},
      {"hashes then blanks", "  ## Notes ##  \nx", text("Notes ##", "x")},
      {"empty file", "", text("stem", "")},
      {"body joined then trimmed", "Title\n\nline one\n\n", text("Title", "line one")},
      {"inner lines kept", "T\n  a\n\n  b  \n", text("T", "a\n\n  b")},
      // The CR LF pair is made one line feed first; a lone CR stays in the text.
      {"lone carriage return", "T\na\rb\r\r\nc", text("T", "a\rb\nc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(note_from_text(c.content, "stem"), c.expected);
  }
}

TEST(FlattenChecklist, ListsBecomeTextWithBoxes) {
  Note shopping = list("Shopping", {{"milk", false}, {"bread", true}});
  shopping.text = "dropped";
  // Works in place: the list's old text is dropped, and each item becomes a line starting with an
  // open or ticked box. The lines are joined with no trailing line feed.
  flatten_checklist(shopping);
  EXPECT_EQ(shopping, text("Shopping", "\u2610 milk\n\u2611 bread"));

  // A list with no items still becomes a text note, with empty text.
  Note empty = list("Empty", {});
  flatten_checklist(empty);
  EXPECT_EQ(empty, text("Empty", ""));

  // Only the exact kind "list" is converted.
  Note other{"T", "List", "", {{"x", false}}};
  // "List" differs from "list" only in case, so the note must come back whole, items included.
  const Note before = other;
  flatten_checklist(other);
  EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace bw
