// Whether a batch stands at the end of a document, when an office program opened and saved the
// document since the batch went in: its markup is rewritten, its text is not.
#include "document/batch_at_end.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/records.h"
#include "document/docx_fragment.h"
#include "document/odt_fragment.h"
#include "document/text_paragraphs.h"
#include "document/zip_fixture.h"

namespace bw {
namespace {

using test::TempDir;
using test::write_file;

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. E.g. turning "a" into "aa" in "a" gives "aa", and the next search starts at 2 and stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string regex_all(const std::string& text, const std::string& pattern,
                      const std::string& with) {
  // Uses std::regex's default ECMAScript grammar, where `.*?` is lazy and `$1` in the replacement
  // names a group.
  return std::regex_replace(text, std::regex(pattern), with);
}

// A batch that exercises the reader's edge cases: markup characters in a title, a double blank, a
// tab, leading blanks, an empty line, and an untitled list with one done and one open item.
const Batch kBatch{
    .when = "Mon 1 Jan 2024, 10:00",
    .notes = {Note{.title = "Shop & <errands>",
                   .kind = "text",
                   .text = "milk  and\tbread\n  second line\n\nlast",
                   .items = {}},
              Note{.title = "",
                   .kind = "list",
                   .text = "",
                   .items = {{.t = "eggs", .done = false}, {.t = "jam", .done = true}}}},
    .ids = {1, 2}};

// A second batch; appending its fragment after kBatch must make kBatch no longer the last thing in
// the document.
const Batch kLater{.when = "Mon 1 Jan 2024, 10:05",
                   .notes = {Note{.title = "Later", .kind = "text", .text = "more", .items = {}}},
                   .ids = {3}};

// The batch less its last note: the same heading, a note short.
Batch one_note_short() {
  // Same heading and first note, so only the missing list tells this batch apart from kBatch.
  Batch shorter = kBatch;
  shorter.notes.pop_back();
  return shorter;
}

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

// The body sits between an opening paragraph and a trailing section-properties element, so the
// batch is never the literal last child of the body.
std::string word_document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"" +
         std::string(kWordNs) + "\"><w:body><w:p><w:r><w:t>Phone notes</w:t></w:r></w:p>" + body +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
}

// The same frame for the odt text part: the body follows one ordinary paragraph, inside
// office:text.
std::string writer_document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" xmlns:text=\"" +
         std::string(kTextNs) +
         "\"><office:body><office:text><text:p text:style-name=\"Standard\">Phone "
         "notes</text:p>" +
         body + "</office:text></office:body></office:document-content>";
}

// The text part with the namespace of prefix `from` under the prefix `to`; an empty `to` makes it
// the default namespace.
std::string with_prefix(const std::string& text, const std::string& from, const std::string& to) {
  // Four passes cover start tags, end tags, prefixed attributes (preceded by a space) and the
  // namespace declaration. E.g. from "w" to "ns0", "<w:p w:x=" becomes "<ns0:p ns0:x=". With an
  // empty `to` it becomes "<p x=", with the declaration "xmlns=". The attribute pass leaves
  // "xmlns:w=" alone because no space comes directly before "w:" there.
  const std::string qualified = to.empty() ? "" : to + ":";
  std::string out = replace_all(text, "<" + from + ":", "<" + qualified);
  out = replace_all(out, "</" + from + ":", "</" + qualified);
  out = replace_all(out, " " + from + ":", " " + qualified);
  return replace_all(out, "xmlns:" + from + "=", to.empty() ? "xmlns=" : "xmlns:" + to + "=");
}

using Edit = std::function<std::string(const std::string&)>;
// The identity edit, for cases that change only the body.
const Edit kAsIs = [](const std::string& text) { return text; };

TEST(BatchAtEndTest, ABatchCountsAsAtTheEndByItsTextWhateverMarkupAnOfficeProgramGaveIt) {
  const std::string word = docx_fragment(kBatch);
  const std::string writer = odt_fragment(kBatch);
  // One scenario: a body built from the fragment the program writes, changed as an office program
  // or a user might change it, and the expected answer.
  struct Case {
    std::string label;
    bool is_word;
    std::string body;  // what stands after the document's first paragraph
    Edit whole;        // then applied to the whole text part
    // True when only markup changed, false when text changed or something with text follows the
    // batch.
    bool at_end;
  };
  // The true cases split runs, add revision and proofing marks, restyle paragraphs, rename
  // prefixes, or add empty paragraphs, text boxes, notes or comments. The false cases append a
  // batch or a paragraph, drop a note, delete a line as a tracked change, or alter the blanks
  // inside a line. The odt layout case swaps one blank plus a one-count space element for a
  // two-count element, and both read as two blanks.
  const std::vector<Case> cases = {
      {"word, as written", true, word, kAsIs, true},
      {"word, runs split, revision ids and proofing marks added", true,
       regex_all(replace_all(word, "<w:r>", "<w:r w:rsidR=\"00A1B2C3\" w:rsidRPr=\"00D4\">"),
                 "<w:t xml:space=\"preserve\">([^<])([^<]+)</w:t>",
                 "<w:t>$1</w:t></w:r><w:proofErr w:type=\"spellStart\"/><w:bookmarkStart "
                 "w:id=\"0\" w:name=\"b\"/><w:r><w:rPr><w:lang w:val=\"en-GB\"/></w:rPr><w:t "
                 "xml:space=\"preserve\">$2</w:t>"),
       kAsIs, true},
      {"word, headings styled with tab stops", true,
       regex_all(word, "<w:pPr>.*?</w:pPr>",
                 "<w:pPr><w:pStyle w:val=\"Heading2\"/><w:tabs><w:tab w:val=\"left\" "
                 "w:pos=\"720\"/></w:tabs></w:pPr>"),
       kAsIs, true},
      {"word, empty paragraphs added after it", true,
       word + "<w:p w:rsidR=\"00FF\"/><w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr></w:p>", kAsIs,
       true},
      {"word, a text box in its last paragraph", true,
       replace_all(word, "jam</w:t></w:r>",
                   "jam</w:t></w:r><w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r>"
                   "</w:p></w:txbxContent></w:drawing></w:r>"),
       kAsIs, true},
      {"word, another prefix", true, word,
       [](const std::string& text) { return with_prefix(text, "w", "ns0"); }, true},
      {"word, default namespace and character references", true,
       replace_all(replace_all(word, "\xE2\x80\x93", "&#x2013;"), "&amp;", "&#38;"),
       [](const std::string& text) { return with_prefix(text, "w", ""); }, true},
      {"word, another batch after it", true, word + docx_fragment(kLater), kAsIs, false},
      {"word, a note short", true, docx_fragment(one_note_short()), kAsIs, false},
      {"word, a paragraph typed after it", true,
       word + "<w:p><w:r><w:t>typed later</w:t></w:r></w:p>", kAsIs, false},
      {"word, its last line deleted as a tracked change", true,
       replace_all(word, "<w:r><w:t xml:space=\"preserve\">\xE2\x98\x92 jam</w:t></w:r>",
                   "<w:del w:id=\"1\"><w:r><w:delText>\xE2\x98\x92 jam</w:delText></w:r></w:del>"),
       kAsIs, false},
      {"word, blanks between words squeezed", true, replace_all(word, "milk  and", "milk and"),
       kAsIs, false},

      {"writer, as written", false, writer, kAsIs, true},
      {"writer, styles renamed and text in spans", false,
       regex_all(
           regex_all(regex_all(writer, "text:style-name=\"[^\"]*\"", "text:style-name=\"P1\""),
                     "(<text:(p|h) [^>]*[^/])>", "$1><text:span text:style-name=\"T1\">"),
           "</text:(p|h)>", "</text:span><text:soft-page-break/></text:$1>"),
       kAsIs, true},
      {"writer, laid out over lines and blanks written another way", false,
       replace_all(
           replace_all(replace_all(writer, "><text:", ">\n  <text:"), "</text:p>", "\n</text:p>"),
           " <text:s text:c=\"1\"/>", "<text:s text:c=\"2\"/>"),
       kAsIs, true},
      {"writer, outline numbers and an empty paragraph after it", false,
       replace_all(writer, "\">Phone", "\"><text:number>1.</text:number>Phone") +
           "<text:p text:style-name=\"P3\"/><text:p text:style-name=\"P3\"></text:p>",
       kAsIs, true},
      {"writer, a note and a comment in its last paragraph", false,
       replace_all(writer, "jam</text:p>",
                   "jam<text:note text:note-class=\"footnote\"><text:note-citation>1"
                   "</text:note-citation><text:note-body><text:p>foot</text:p></text:note-body>"
                   "</text:note><office:annotation><dc:creator>Ann</dc:creator><text:p>why"
                   "</text:p></office:annotation></text:p>"),
       kAsIs, true},
      {"writer, another prefix", false, writer,
       [](const std::string& text) { return with_prefix(text, "text", "t"); }, true},
      {"writer, another batch after it", false, writer + odt_fragment(kLater), kAsIs, false},
      {"writer, a note short", false, odt_fragment(one_note_short()), kAsIs, false},
      {"writer, a paragraph typed after it", false, writer + "<text:p>typed later</text:p>", kAsIs,
       false},
      // Plain blanks in a row read as one: the line no longer says what the note said.
      {"writer, blanks written plainly", false,
       replace_all(writer, " <text:s text:c=\"1\"/>", "  "), kAsIs, false},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // The edit runs on the whole document after the body is framed, so prefix changes also reach
    // the namespace declaration on the root element.
    const std::string text = c.whole(c.is_word ? word_document(c.body) : writer_document(c.body));
    const std::filesystem::path document =
        dir / ("case" + std::to_string(n++) + (c.is_word ? ".docx" : ".odt"));
    // Each case becomes a one-entry zip whose entry name is the text part its format reads.
    write_file(
        document,
        test::build_zip({{.name = c.is_word ? "word/document.xml" : "content.xml", .data = text}}));
    const Result<bool> at_end = batch_at_end(document, kBatch);
    // Every case must read without error, so a false answer means a mismatch was found, not a
    // failed read.
    ASSERT_TRUE(at_end.ok()) << c.label << ": " << at_end.error();
    EXPECT_EQ(*at_end, c.at_end) << c.label;
  }
}

TEST(BatchAtEndTest, ParagraphsReadAsTheirTextWithBreaksTabsAndBlanks) {
  struct Case {
    std::string label;
    std::string xml;
    std::vector<std::string> paragraphs;
  };
  // Only the element that declares the namespace is opened; the reader needs no full document.
  const std::string w = "<w:body xmlns:w=\"" + std::string(kWordNs) + "\">";
  const std::string t = "<office:text xmlns:text=\"" + std::string(kTextNs) + "\">";
  // Text outside the text elements (stray characters, field instructions) is skipped, and an empty
  // paragraph still yields "". CDATA is read literally, and comments are dropped. In odt, runs of
  // whitespace collapse to one blank and edge whitespace goes, while space elements add their
  // count (one when the count is absent). A '>' inside a quoted value doesn't end the tag.
  const std::vector<Case> cases = {
      {"word runs",
       w + "<w:p><w:r><w:t xml:space=\"preserve\"> a  b </w:t><w:tab/><w:t>c</w:t>"
           "<w:br/><w:t>d</w:t><w:cr/></w:r></w:p></w:body>",
       {" a  b \tc\nd\n"}},
      {"word text outside runs' text elements",
       w + "<w:p>stray<w:r><w:instrText>PAGE"
           "</w:instrText><w:t>x</w:t></w:r></w:p><w:p/>"
           "</w:body>",
       {"x", ""}},
      {"word CDATA and a comment",
       w + "<w:p><w:r><w:t><![CDATA[a<b]]><!-- c --></w:t></w:r>"
           "</w:p></w:body>",
       {"a<b"}},
      {"writer blanks",
       t + "<text:p>\n  a \t\n b<text:s text:c=\"3\"/>c<text:tab/>d"
           "<text:line-break/>e  </text:p></office:text>",
       {"a b   c\td\ne"}},
      {"writer a lone space element", t + "<text:h><text:s/>x</text:h></office:text>", {" x"}},
      {"a start tag with '>' inside a value",
       w + "<w:p w:x=\"a>b\"><w:r><w:t>y</w:t></w:r></w:p>"
           "</w:body>",
       {"y"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> read;
    // The callback gets each paragraph's text in document order, as an rvalue it may move from.
    read_text_paragraphs(c.xml, [&](std::string&& text) { read.push_back(std::move(text)); });
    EXPECT_EQ(read, c.paragraphs) << c.label;
  }
}

TEST(BatchAtEndTest, CountedBlanksFarBeyondAnyLineDoNotGrowAParagraphWithoutBound) {
  std::string xml = "<office:text xmlns:text=\"" + std::string(kTextNs) + "\"><text:p>a";
  // A thousand elements each asking for four billion blanks; honoured in full they would need
  // terabytes.
  for (int i = 0; i < 1000; ++i) xml += "<text:s text:c=\"4000000000\"/>";
  xml += "</text:p></office:text>";
  std::vector<std::size_t> sizes;
  read_text_paragraphs(xml, [&](std::string&& text) { sizes.push_back(text.size()); });
  ASSERT_EQ(sizes.size(), 1u);
  // 4 << 20 is 4,194,304 bytes, far below what the counts ask for, so the reader must cap the
  // blanks it adds.
  EXPECT_LT(sizes[0], std::size_t{4} << 20);
}

}  // namespace
}  // namespace bw
