/*
 * Checks where the insert helpers put a fragment in Word and Writer body markup, and how a list of
 * text edits is split into pieces and applied. Each table case inserts the marker "F", so the
 * expected string shows the exact spot.
 */
#include "document/insert.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bw {
namespace {

// "F" marks where the fragment went.
struct Case {
  const char* label;
  std::string text;
  // nullopt means the helper found no anchor it accepts, as in the no body and no text element
  // cases.
  std::optional<std::string> expected;
};

TEST(InsertDocxFragment, LandsInFrontOfTheBodysClosingSectionProperties) {
  const std::string body_sect = "<w:sectPr w:rsidR=\"1\"><w:pgSz w:w=\"12240\"/></w:sectPr>";
  const std::string change =
      "<w:sectPr><w:pgSz w:w=\"11906\"/><w:sectPrChange w:id=\"3\" w:author=\"Ann\">"
      "<w:sectPr><w:pgSz w:w=\"12240\"/></w:sectPr></w:sectPrChange></w:sectPr>";
  // A sectPr nested in a paragraph's pPr does not count, so the fragment goes at the end of the
  // body after every paragraph.
  const Case cases[] = {
      {"body sectPr after the last paragraph", "<w:body><w:p/>" + body_sect + "</w:body>",
       "<w:body><w:p/>F" + body_sect + "</w:body>"},
      {"sectPr without attributes", "<w:body><w:p/><w:sectPr/></w:body>",
       "<w:body><w:p/>F<w:sectPr/></w:body>"},
      {"sectPr of a paragraph that more paragraphs follow",
       "<w:body><w:p><w:pPr><w:sectPr/></w:pPr></w:p><w:p/></w:body>",
       "<w:body><w:p><w:pPr><w:sectPr/></w:pPr></w:p><w:p/>F</w:body>"},
      {"no sectPr at all", "<w:body><w:p/></w:body>", "<w:body><w:p/>F</w:body>"},
      // The last "<w:sectPr" sits inside the tracked change: never split the change.
      {"tracked section change", "<w:body><w:p/>" + change + "</w:body>",
       "<w:body><w:p/>F" + change + "</w:body>"},
      {"self-closing change",
       "<w:body><w:p/><w:sectPr><w:sectPrChange w:id=\"1\"/></w:sectPr></w:body>",
       "<w:body><w:p/>F<w:sectPr><w:sectPrChange w:id=\"1\"/></w:sectPr></w:body>"},
      {"only a longer element name", "<w:body><w:p/><w:sectPrX/></w:body>",
       "<w:body><w:p/><w:sectPrX/>F</w:body>"},
      {"no body", "<w:document><w:p/></w:document>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(insert_docx_fragment(c.text, "F"), c.expected);
  }
}

TEST(InsertOdtFragment, EndsTheTextElement) {
  const Case cases[] = {
      {"closing tag", "<office:body><office:text><text:p/></office:text></office:body>",
       "<office:body><office:text><text:p/>F</office:text></office:body>"},
      {"the last closing tag", "<office:text/><office:text></office:text>x</office:text>",
       "<office:text/><office:text></office:text>xF</office:text>"},
      {"empty element", "<office:body><office:text/></office:body>",
       "<office:body><office:text>F</office:text></office:body>"},
      {"no text element", "<office:body><office:spreadsheet/></office:body>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(insert_odt_fragment(c.text, "F"), c.expected);
  }
}

TEST(ApplyEdits, PiecesFollowThePlacesNotTheOrderGiven) {
  const std::string text = "<a><b/><c/></a>";
  // Each edit reads as offset, length, replacement: 11 is where "</a>" starts, and 3 with length 4
  // covers "<b/>". The two edits at 0 keep their given order, so "1" lands before "2".
  std::vector<TextEdit> edits = {{11, 0, "E"}, {3, 4, "<B>x</B>"}, {0, 0, "1"}, {0, 0, "2"}};
  // Pieces alternate untouched text and replacements, nine for four edits; the empty strings are
  // the untouched spans before offset 0 and between the two edits at 0.
  const std::vector<std::string_view> pieces = edited_pieces(text, edits);
  const std::vector<std::string_view> expected = {"",         "1",    "",  "2",   "<a>",
                                                  "<B>x</B>", "<c/>", "E", "</a>"};
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(apply_edits(text, edits), "12<a><B>x</B><c/>E</a>");
  EXPECT_EQ(apply_edits(text, {}), text);
}

}  // namespace
}  // namespace bw
