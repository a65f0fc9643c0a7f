/*
 * Tests the Writer markup built for appended notes: escaping, paragraphs that keep their blanks,
 * headings, the whole fragment of a batch, and adding the heading styles to the document. The
 * helpers para and heading build the expected markup so the cases stay short.
 */
#include "document/odt_fragment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bw {
namespace {

// What every blank or empty line becomes.
const std::string EMPTY_P = "<text:p text:style-name=\"Standard\"/>";

std::string para(const std::string& content) {
  return "<text:p text:style-name=\"Standard\">" + content + "</text:p>";
}

// The level gives both the style name and the outline level, so heading(2, ...) uses
// Brindlewick_H2 and level 2.
std::string heading(int level, const std::string& escaped) {
  const std::string n = std::to_string(level);
  return "<text:h text:style-name=\"Brindlewick_H" + n + "\" text:outline-level=\"" + n + "\">" +
         escaped + "</text:h>";
}

TEST(OdtEscape, MarkupTabsBreaksAndDisallowedCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only <, &, > and the double quote become entities; the apostrophe stays. Newline and CR stay,
  // other control characters go, and byte sequences that are not valid UTF-8 or not allowed
  // characters are dropped; a cut-off sequence does not swallow the tab after it.
  const std::vector<Case> cases = {
      {"<&>\"'", "&lt;&amp;&gt;&quot;'"},
      {"a\tb", "a<text:tab/>b"},
      {"a\nb\rc", "a\nb\rc"},
      {"bell\x07\x1F!", "bell!"},
      {"caf\xC3\xA9 \xF0\x9F\x8D\x95\x7F", "caf\xC3\xA9 \xF0\x9F\x8D\x95\x7F"},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
      {"s\xED\xA0\x80t\xFF", "st"},
      {"cut\xE2\x98\tx", "cut<text:tab/>x"},
  };
  for (const Case& c : cases) EXPECT_EQ(odt_escape(c.in), c.out) << c.in;
}

TEST(OdtParagraph, BlankRunsAndLineEdges) {
  struct Case {
    std::string line;
    std::string out;
  };
  // A line of only blanks, tabs, no-break spaces or CR is an empty paragraph, and trailing blanks
  // go. Inside a line the first blank of a run stays plain and the rest become one text:s, so "a
  // b" gives "a " and a count of 2.
  const std::vector<Case> cases = {
      {"", EMPTY_P},
      {" \t \t", EMPTY_P},
      {"\xC2\xA0\r", EMPTY_P},
      {"x  ", para("x")},
      // Readers drop a plain blank that starts a paragraph: a leading run is <text:s/> whole.
      {" y", para("<text:s text:c=\"1\"/>y")},
      {"    y", para("<text:s text:c=\"4\"/>y")},
      {"\x07  y", para("<text:s text:c=\"2\"/>y")},
      {"\t  y", para("<text:tab/> <text:s text:c=\"1\"/>y")},
      // So they do after a CR, which they take as white space.
      {"a\r  b", para("a\r<text:s text:c=\"2\"/>b")},
      {"\r b", para("\r<text:s text:c=\"1\"/>b")},
      {"a b", para("a b")},
      {"a   b", para("a <text:s text:c=\"2\"/>b")},
      {"a\tb", para("a<text:tab/>b")},
      {"a \t  b", para("a <text:tab/> <text:s text:c=\"1\"/>b")},
      // Only U+0020 counts as a blank.
      {"a\xC2\xA0\xC2\xA0"
       "b",
       para("a\xC2\xA0\xC2\xA0"
            "b")},
      {"a\rb", para("a\rb")},
      {"a<b & c", para("a&lt;b &amp; c")},
      // A dropped character still ends a run of blanks.
      {"a  \x07", para("a <text:s text:c=\"1\"/>")},
  };
  for (const Case& c : cases) EXPECT_EQ(odt_paragraph(c.line), c.out) << c.line;
}

// Headings escape markup and tabs, but runs of blanks stay plain text, with no text:s.
TEST(OdtHeading, EscapedButBlanksUnprotected) {
  EXPECT_EQ(odt_heading(3, "Fish & chips"), heading(3, "Fish &amp; chips"));
  EXPECT_EQ(odt_heading(3, "two  blanks\tand tab"), heading(3, "two  blanks<text:tab/>and tab"));
  EXPECT_EQ(odt_heading(2, "Phone notes \xE2\x80\x93 Sat"),
            "<text:h text:style-name=\"Brindlewick_H2\" text:outline-level=\"2\">"
            "Phone notes \xE2\x80\x93 Sat</text:h>");
}

TEST(OdtFragment, SameSelectionAsWordInWriterMarkup) {
  const std::string when = "Sat 12 Dec 2020, 09:14";
  // The third note's kind "List" differs in case from "list", so its item is not shown; the ids
  // never appear in the markup.
  Batch batch{
      when,
      {Note{" Shopping ", "text", "milk\r\n\r\n  two  bread \n", {}},
       Note{"", "list", "last\rline", {Item{" eggs", false}, Item{"", true}, Item{"flour", true}}},
       Note{"", "List", "", {Item{"hidden", false}}}},
      {1, 2, 3}};
  // A batch opens with an empty paragraph and a level 2 heading; each note gets a trimmed level 3
  // title, or Checklist or Note when the title is empty. CRLF ends one line, a middle empty line
  // stays as an empty paragraph and the trailing one goes; the empty item is skipped and done
  // items get the checked box.
  EXPECT_EQ(odt_fragment(batch), EMPTY_P + heading(2, "Phone notes \xE2\x80\x93 " + when) +
                                     heading(3, "Shopping") + para("milk") + EMPTY_P +
                                     para("<text:s text:c=\"2\"/>two <text:s text:c=\"1\"/>bread") +
                                     heading(3, "Checklist") + para("\xE2\x98\x90 eggs") +
                                     para("\xE2\x98\x92 flour") + para("last\rline") +
                                     heading(3, "Note"));
}

const std::string STYLES = std::string(WRITER_HEADING_STYLES);

TEST(AddWriterStyles, BlockIsTheTwoHeadingStyles) {
  // Pins the block's length and its two styles in order, H2 then H3.
  EXPECT_EQ(WRITER_HEADING_STYLES.size(), 521u);
  EXPECT_TRUE(WRITER_HEADING_STYLES.starts_with("<style:style style:name=\"Brindlewick_H2\""));
  EXPECT_NE(WRITER_HEADING_STYLES.find("fo:color=\"#1d4f91\"/></style:style><style:style "
                                       "style:name=\"Brindlewick_H3\""),
            std::string_view::npos);
}

TEST(AddWriterStyles, WhereTheBlockGoes) {
  struct Case {
    const char* what;
    std::string text;
    std::string out;
  };
  const std::string wrapped = "<office:automatic-styles>" + STYLES + "</office:automatic-styles>";
  // The block goes before the first closing automatic-styles tag, opens up an empty element, or
  // arrives wrapped in a new element before the first office:body; with none of these the text
  // comes back unchanged.
  const std::vector<Case> cases = {
      {"before the first closing tag",
       "<office:automatic-styles><s/></office:automatic-styles><office:body/>"
       "</office:automatic-styles>",
       "<office:automatic-styles><s/>" + STYLES +
           "</office:automatic-styles><office:body/>"
           "</office:automatic-styles>"},
      {"empty element opened up", "<a/><office:automatic-styles/><office:body>",
       "<a/>" + wrapped + "<office:body>"},
      {"new element in front of the body", "<x/><office:body><office:body",
       "<x/>" + wrapped + "<office:body><office:body"},
      {"no anchor at all", "<office:document-content/>", "<office:document-content/>"},
  };
  for (const Case& c : cases) {
    // The fragment's own headings name Brindlewick_H2: only the text as read decides.
    const std::string with_fragment = c.text + heading(2, "x");
    EXPECT_EQ(add_writer_styles(c.text, with_fragment), c.out + heading(2, "x")) << c.what;
  }
}

TEST(AddWriterStyles, NothingAddedWhenTheDocumentAlreadyNamesTheStyle) {
  const std::string as_read =
      "<office:automatic-styles/><office:body><text:h text:style-name=\"Brindlewick_H2\"/>";
  const std::string with_fragment = as_read + "<text:p/>";
  EXPECT_EQ(add_writer_styles(as_read, with_fragment), with_fragment);

  // A second append over the output of the first adds nothing more.
  const std::string fresh = "<office:automatic-styles/><office:body><office:text/></office:body>";
  // Running over its own output adds nothing, because the first run left the style name in the
  // text as read.
  const std::string once = add_writer_styles(fresh, fresh);
  EXPECT_EQ(add_writer_styles(once, once), once);
}

}  // namespace
}  // namespace bw
