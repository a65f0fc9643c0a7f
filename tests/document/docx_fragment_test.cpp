/*
 * Checks the docx markup generators against exact expected strings: headings at level 2 and other
 * levels, tab-split runs, blank lines, the escape, and whole batch fragments. Expected markup is
 * assembled from the shared constants below, so a change to the run or heading markup is made in
 * one place. The escape is tested on chosen cases and then exhaustively over every value up to
 * 0x10FFFF. encode_any builds the input and word_keeps decides whether it survives.
 */
#include "document/docx_fragment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bw {
namespace {

// xml:space="preserve" keeps leading and trailing blanks in the run's text.
const std::string BODY_RUN_OPEN = "<w:r><w:t xml:space=\"preserve\">";
const std::string RUN_CLOSE = "</w:t></w:r>";

// One body paragraph holding one run; the argument must already be escaped.
std::string body(const std::string& escaped) {
  return "<w:p>" + BODY_RUN_OPEN + escaped + RUN_CLOSE + "</w:p>";
}

const std::string H2_PROPS = "<w:rPr><w:b/><w:color w:val=\"1D4F91\"/><w:sz w:val=\"30\"/></w:rPr>";
const std::string H3_PROPS = "<w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr>";

// The note-level heading; the outline value is the level minus one, so level 3 gives 2.
std::string h3(const std::string& escaped) {
  return "<w:p><w:pPr><w:keepNext/><w:spacing w:before=\"180\" w:after=\"80\"/>"
         "<w:outlineLvl w:val=\"2\"/></w:pPr><w:r>" +
         H3_PROPS + "<w:t xml:space=\"preserve\">" + escaped + RUN_CLOSE + "</w:p>";
}

const std::string WHEN = "Sat 12 Dec 2020, 09:14";
// The batch heading at level 2: outline value 1 and more spacing before (280 against 180) than a
// note heading.
const std::string BATCH_HEADING =
    "<w:p><w:pPr><w:keepNext/><w:spacing w:before=\"280\" w:after=\"80\"/>"
    "<w:outlineLvl w:val=\"1\"/></w:pPr><w:r>" +
    H2_PROPS + "<w:t xml:space=\"preserve\">Phone notes \xE2\x80\x93 " + WHEN + RUN_CLOSE +
    "</w:p>";

TEST(DocxHeading, BatchAndNoteLevelsCarryTheirFormatting) {
  EXPECT_EQ(docx_heading(2, "Phone notes \xE2\x80\x93 " + WHEN), BATCH_HEADING);
  EXPECT_EQ(docx_heading(3, "Fish & chips"), h3("Fish &amp; chips"));
  // Any level but 2 takes the note row; the outline value still follows the level.
  EXPECT_EQ(docx_heading(5, "x"),
            "<w:p><w:pPr><w:keepNext/><w:spacing w:before=\"180\" w:after=\"80\"/>"
            "<w:outlineLvl w:val=\"4\"/></w:pPr><w:r>" +
                H3_PROPS + "<w:t xml:space=\"preserve\">x" + RUN_CLOSE + "</w:p>");
}

TEST(DocxHeading, TabRunOfATitleKeepsTheBoldRunProperties) {
  // A tab in a title splits it into three runs, and each run repeats the heading properties, the
  // tab run included.
  EXPECT_EQ(docx_heading(3, "To do\tnow"),
            "<w:p><w:pPr><w:keepNext/><w:spacing w:before=\"180\" w:after=\"80\"/>"
            "<w:outlineLvl w:val=\"2\"/></w:pPr>"
            "<w:r>" +
                H3_PROPS + "<w:t xml:space=\"preserve\">To do" + RUN_CLOSE + "<w:r>" + H3_PROPS +
                "<w:tab/></w:r>"
                "<w:r>" +
                H3_PROPS + "<w:t xml:space=\"preserve\">now" + RUN_CLOSE + "</w:p>");
}

TEST(DocxRuns, TabsSplitTheLineIntoRuns) {
  // Body tab runs carry no properties.
  const std::string tab = "<w:r><w:tab/></w:r>";
  struct Case {
    std::string line;
    std::string runs;
  };
  // An empty line yields no runs, tabs alone yield only tab runs, and leading blanks stay inside
  // the preserved text run.
  const std::vector<Case> cases = {
      {"", ""},
      {"\t\t", tab + tab},
      {"Name\tValue",
       BODY_RUN_OPEN + "Name" + RUN_CLOSE + tab + BODY_RUN_OPEN + "Value" + RUN_CLOSE},
      {"\tindented", tab + BODY_RUN_OPEN + "indented" + RUN_CLOSE},
      {"  lead", BODY_RUN_OPEN + "  lead" + RUN_CLOSE},
  };
  // The empty second argument gives runs with no property element, as the expected strings show.
  for (const Case& c : cases) EXPECT_EQ(docx_runs(c.line, ""), c.runs) << c.line;
}

TEST(DocxParagraph, BlankLinesBecomeEmptyParagraphs) {
  // Each of these whitespace-only lines, including one that is just a CR, gives an empty
  // paragraph.
  for (const std::string line : {"", " ", "\r", " \t \xC2\xA0", "\xE3\x80\x80"}) {
    EXPECT_EQ(docx_paragraph(line), "<w:p/>") << line;
  }
  // A line with any other character keeps its leading blank and is escaped.
  EXPECT_EQ(docx_paragraph(" a<b & c"), body(" a&lt;b &amp; c"));
}

TEST(DocxEscape, MarkupCharactersAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The double quote is escaped and the apostrophe is not. A tab stays, LF and CR go, other C0
  // controls go and DEL stays. Each ill-formed sequence is dropped without taking the valid byte
  // after it, so "cut" followed by a cut sequence and '<' still ends in "&lt;".
  const std::vector<Case> cases = {
      {"<&>\"'", "&lt;&amp;&gt;&quot;'"},
      {"a\tb", "a\tb"},
      {"a\nb\rc\r\nd", "abcd"},
      {"bell\x07 nul" + std::string(1, '\0') + "!", "bell nul!"},
      {"del\x7F", "del\x7F"},
      {"no\xC2\xA0"
       "break caf\xC3\xA9 \xE2\x98\x92 \xF0\x9F\x8D\x95",
       "no\xC2\xA0"
       "break caf\xC3\xA9 \xE2\x98\x92 \xF0\x9F\x8D\x95"},
      {"c1\xC2\x85", "c1\xC2\x85"},
      // Not characters in XML 1.0.
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
      {"keep\xEF\xBF\xBD", "keep\xEF\xBF\xBD"},
      // Ill-formed: a lone surrogate, a stray byte, an overlong form, a cut sequence.
      {"s\xED\xA0\x80t", "st"},
      {"s\xED\xBF\xBFt", "st"},
      {"b\xFF"
       "c",
       "bc"},
      {"o\xC0\xAFk", "ok"},
      {"cut\xE2\x98", "cut"},
      {"cut\xE2\x98<", "cut&lt;"},
      {"cut\xF0\x9F\x8D\xC3\xA9", "cut\xC3\xA9"},
      {"big\xF4\x90\x80\x80", "big"},
  };
  for (const Case& c : cases) EXPECT_EQ(docx_escape(c.in), c.out) << c.in;
}

// UTF-8 form of any value up to 0x10FFFF, surrogates included (as a lax encoder would write them).
std::string encode_any(char32_t c) {
  // Writes the standard UTF-8 bit layout without rejecting surrogates. E.g. 0xE9 gives
  // 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The Char production of XML 1.0, less LF and CR, which the Word escape drops as line breaks.
bool word_keeps(char32_t c) {
  // Tab is 0x9. The ranges leave out other C0 controls, the surrogates 0xD800 to 0xDFFF, and
  // 0xFFFE and 0xFFFF.
  return c == 0x9 || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

TEST(DocxEscape, EveryCodePointIsKeptOrDroppedAsXmlAllows) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // These four characters are rewritten as entities, so they can't be compared with themselves;
    // the apostrophe is kept and stays in the loop.
    if (c == '"' || c == '&' || c == '<' || c == '>') continue;
    const std::string in = encode_any(c);
    const std::string expected = word_keeps(c) ? in : "";
    // Neighbours show that a dropped character takes nothing else with it.
    ASSERT_EQ(docx_escape("a" + in + "b"), "a" + expected + "b")
        << std::hex << "U+" << static_cast<std::uint32_t>(c);
  }
}

// The prefixes for open (BALLOT) and done (BALLOT_X) checklist items.
const std::string BALLOT = "\xE2\x98\x90 ";
const std::string BALLOT_X = "\xE2\x98\x92 ";

TEST(DocxFragment, TextNoteLinesFollowTheBreaks) {
  // The title is trimmed, CRLF counts as one break, the blank line between stays as an empty
  // paragraph, and trailing blanks and the final break are dropped.
  Batch batch{WHEN, {Note{"  Shopping ", "text", "milk\r\n\r\nbread  \n", {}}}, {1}};
  EXPECT_EQ(docx_fragment(batch),
            "<w:p/>" + BATCH_HEADING + h3("Shopping") + body("milk") + "<w:p/>" + body("bread"));
}

TEST(DocxFragment, ChecklistShowsBoxesAndSkipsEmptyItems) {
  // An untitled list is headed "Checklist", a whitespace-only item is skipped, and item text is
  // trimmed.
  Note list{"", "list", "", {Item{" eggs ", false}, Item{"  ", true}, Item{"flour", true}}};
  Batch batch{WHEN, {list}, {1}};
  EXPECT_EQ(docx_fragment(batch), "<w:p/>" + BATCH_HEADING + h3("Checklist") +
                                      body(BALLOT + "eggs") + body(BALLOT_X + "flour"));
}

TEST(DocxFragment, OnlyKindListShowsItemsAndTextFollowsThem) {
  const std::vector<Item> items = {Item{"one", false}};
  // Kind "List" is not "list", so its items are hidden and its heading falls back to "Note". A
  // text note ignores its items, a list shows its items before its text, and a default Note is
  // headed "Note".
  Batch batch{WHEN,
              {Note{"", "List", "", items}, Note{"T", "text", "body", items},
               Note{"L", "list", "after", items}, Note{}},
              {1, 2, 3, 4}};
  EXPECT_EQ(docx_fragment(batch), "<w:p/>" + BATCH_HEADING + h3("Note") + h3("T") + body("body") +
                                      h3("L") + body(BALLOT + "one") + body("after") + h3("Note"));
}

TEST(DocxFragment, LineEdgesAndLoneCarriageReturns) {
  // Leading blanks of the first line stay; a lone CR is no break and is dropped by the escape;
  // blank lines inside the text stay as empty paragraphs.
  Batch batch{WHEN, {Note{"t", "text", "  indented\rjoined\n\n\n last\r\n", {}}}, {1}};
  EXPECT_EQ(docx_fragment(batch), "<w:p/>" + BATCH_HEADING + h3("t") + body("  indentedjoined") +
                                      "<w:p/><w:p/>" + body(" last"));
}

TEST(DocxFragment, EmptyBatchStillGetsItsHeading) {
  // A batch with no notes still gets the leading empty paragraph and its heading.
  EXPECT_EQ(docx_fragment(Batch{WHEN, {}, {}}), "<w:p/>" + BATCH_HEADING);
}

}  // namespace
}  // namespace bw
