/*
 * Checks writer_namespaces_edit, which takes a content document and the edits an append would add,
 * and returns at most one edit that adds to the root start tag the namespace declarations the
 * added XML uses but the root does not yet declare. Each case applies that edit through
 * apply_edits and compares the whole result, or expects no edit at all. The cases cover a root
 * behind a byte order mark, comment, processing instruction and document type, quoted and spaced
 * declarations, lookalike attribute names, a '>' inside a value, and input with no complete root
 * start tag.
 */
#include "document/writer_namespaces.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "document/odt_fragment.h"

namespace bw {
namespace {

// Each constant is one declaration with its leading space, so the expected root tags below are
// built by concatenating them in the order the edit inserts them.
const std::string OFFICE = " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"";
const std::string STYLE = " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\"";
const std::string TEXT = " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"";
const std::string FO = " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"";

TEST(WriterNamespacesEdit, DeclaresOnTheRootWhatTheAddedXmlUsesAndTheRootLacks) {
  // What an append adds: a heading paragraph and the styles block inside a new styles element.
  const std::vector<TextEdit> full = {
      {0, 0, "<text:h text:style-name=\"Brindlewick_H2\">x</text:h>"},
      {0, 0,
       "<office:automatic-styles>" + std::string(WRITER_HEADING_STYLES) +
           "</office:automatic-styles>"}};
  // Only the heading paragraph, whose elements and attributes all use the text prefix, so a root
  // that already declares text needs no edit for it.
  const std::vector<TextEdit> paragraphs_only = {full[0]};
  struct Case {
    const char* what;
    std::string content;
    std::vector<TextEdit> added;
    // The expected output keeps everything outside the root start tag unchanged, so a case also
    // checks that nothing before the root is touched.
    std::optional<std::string> out;  // the content with the edit applied; none: no edit
  };
  const std::string odfpy_root =
      "<office:document-content" + OFFICE + TEXT + " office:version=\"1.2\">";
  const Case cases[] = {
      {"as odfpy writes it", "<?xml version='1.0' encoding='UTF-8'?>\n" + odfpy_root + "<x/>", full,
       "<?xml version='1.0' encoding='UTF-8'?>\n<office:document-content" + STYLE + FO + OFFICE +
           TEXT + " office:version=\"1.2\"><x/>"},
      {"only what the added XML uses", odfpy_root, paragraphs_only, std::nullopt},
      {"nothing declared, after a byte order mark, comment, instruction and document type",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a > b --><?pi x?><!DOCTYPE d [<!ENTITY e \"v\">]>"
       "\n<office:document-content\n>",
       full,
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a > b --><?pi x?><!DOCTYPE d [<!ENTITY e \"v\">]>"
       "\n<office:document-content" +
           OFFICE + STYLE + TEXT + FO + "\n>"},
      {"all declared, in single quotes and across lines",
       "<r\n xmlns:office='o' xmlns:style = \"s\"\txmlns:text='t' xmlns:fo='f'>", full,
       std::nullopt},
      {"a longer attribute name is not the declaration", "<r xmlns:textx='t' a='xmlns:fo'>",
       paragraphs_only, "<r" + TEXT + " xmlns:textx='t' a='xmlns:fo'>"},
      {"a value holding '>'", "<r a='>' xmlns:text='t'>", paragraphs_only, std::nullopt},
      {"root start tag cut short", "<office:document-content xmlns:office='o", full, std::nullopt},
      {"no root element", "<?xml version=\"1.0\"?>just text", full, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto edit = writer_namespaces_edit(c.content, c.added);
    // Comparing presence first keeps the dereference of c.out on the next line to the cases that
    // expect an edit.
    ASSERT_EQ(edit.has_value(), c.out.has_value());
    if (edit) EXPECT_EQ(apply_edits(c.content, {*edit}), *c.out);
  }
}

}  // namespace
}  // namespace bw
