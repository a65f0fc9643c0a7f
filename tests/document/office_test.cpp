// Documents made and appended by the program, opened by a real office suite: LibreOffice
// (headless, with a profile of its own) turns them into plain text, in which every appended line
// must appear in order. Also documents that LibreOffice itself made (picture, table, page break)
// are appended to, and every other part of their package must come through unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/records.h"
#include "document/append.h"
#include "document/batch_at_end.h"
#include "document/docx_fragment.h"
#include "document/new_doc.h"
#include "document/new_doc_templates.h"
#include "document/odt_fragment.h"
#include "document/package_checks.h"
#include "document/zip_fixture.h"
#include "document/zip_package.h"

namespace bw {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The batch headings read "Phone notes", this dash and the time, so the expected lines are built
// on it.
const std::string kEnDash = "–";

// Runs LibreOffice on `files`; the converted files land in `dir`/`out`.
void soffice_convert(const TempDir& dir, const std::vector<std::filesystem::path>& files,
                     const std::string& to, const std::string& out = "out",
                     const std::string& in_filter = "") {
  // With no soffice on the path the test fails here, and ASSERT returns from this helper before
  // anything runs.
  ASSERT_EQ(std::system("command -v soffice >/dev/null"), 0)
      << "LibreOffice (soffice) is needed for the office tests";
  std::filesystem::create_directories(dir / out);
  // A profile inside the temporary directory keeps runs away from the user's own settings and from
  // each other; timeout ends a run that hangs after 120 seconds.
  std::string command = "timeout 120 soffice -env:UserInstallation=file://" +
                        (dir / "profile").string() + " --headless";
  if (!in_filter.empty()) command += " --infilter='" + in_filter + "'";
  // Every path is wrapped in single quotes for the shell, which holds as long as no path contains
  // one.
  command += " --convert-to '" + to + "' --outdir '" + (dir / out).string() + "'";
  for (const auto& file : files) command += " '" + file.string() + "'";
  // All output goes to soffice.log so a failure can print it.
  command += " >'" + (dir / "soffice.log").string() + "' 2>&1";
  int status = std::system(command.c_str());
  // Death by a signal and a non-zero exit both count as failure.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n"
                                                             << read_file(dir / "soffice.log");
}

// The lines of each document as LibreOffice reads them. The documents' names differ in more than
// their extensions.
std::vector<std::vector<std::string>> office_text(const TempDir& dir,
                                                  const std::vector<std::filesystem::path>& docs) {
  // All documents convert in one call into the text folder, each to its own name with a .txt
  // extension, so two names that differ only in extension would overwrite each other.
  soffice_convert(dir, docs, "txt:Text (encoded):UTF8", "text");
  std::vector<std::vector<std::string>> texts;
  for (const auto& doc : docs) {
    std::filesystem::path txt = dir / "text" / doc.filename().replace_extension(".txt");
    EXPECT_TRUE(std::filesystem::exists(txt)) << "LibreOffice could not read " << doc << "\n"
                                              << read_file(dir / "soffice.log");
    std::string text = read_file(txt);
    // Drop a UTF-8 byte order mark, if any, so the first line compares equal.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Lines may end in CRLF, and getline removes only the newline.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    texts.push_back(lines);
  }
  return texts;
}

// Each expected line is one whole line of the text, in the given order.
void expect_lines_in_order(const std::vector<std::string>& lines,
                           const std::vector<std::string>& expected) {
  // at is one past the last match, so each expected line is searched only after the one before.
  // With lines a, b, a and expected b, a, b: b is found at 1, a at 2, and the last b is missing.
  std::size_t at = 0;
  for (const std::string& want : expected) {
    auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), want);
    if (found == lines.end()) {
      std::string all;
      for (const auto& line : lines) all += "  |" + line + "|\n";
      // The whole text is printed with bars around each line so leading and trailing blanks show;
      // the first miss ends the check.
      ADD_FAILURE() << "missing, or out of order: |" << want << "|\nthe text:\n" << all;
      return;
    }
    at = static_cast<std::size_t>(found - lines.begin()) + 1;
  }
}

// The first batch's text note mixes markup characters, a tab, a CRLF, runs of blanks, leading
// blanks, non-ASCII text and trailing empty lines; its list note has no title and an empty item.
std::vector<Batch> batches() {
  Note text{.title = "  Fish & <chips> \"now\" ",
            .kind = "text",
            .text =
                "Tab\there\r\nthree   blanks\n  two leading\n"
                "Ünïcödé ☕ 日本語\n"
                "a<b & c > \"q\"'s\n\n",
            .items = {}};
  Note list{
      .title = "",
      .kind = "list",
      .text = "",
      .items = {
          {.t = "eggs", .done = false}, {.t = "  flour ", .done = true}, {.t = "", .done = true}}};
  Note second{.title = "Second", .kind = "text", .text = "last line", .items = {}};
  return {Batch{.when = "Sat 12 Dec 2025, 09:14", .notes = {text, list}, .ids = {}},
          Batch{.when = "Sat 12 Dec 2025, 09:20", .notes = {second}, .ids = {}}};
}

// What a reader must see of the two batches: titles trimmed, the untitled list headed Checklist,
// the empty item absent and boxes in front of items. Only order is checked, so other lines may
// come between.
const std::vector<std::string> kAppendedLines = {
    "Phone notes " + kEnDash + " Sat 12 Dec 2025, 09:14",
    "Fish & <chips> \"now\"",
    "Tab\there",
    "three   blanks",
    "  two leading",
    "Ünïcödé ☕ 日本語",
    "a<b & c > \"q\"'s",
    "Checklist",
    "☐ eggs",
    "☒ flour",
    "Phone notes " + kEnDash + " Sat 12 Dec 2025, 09:20",
    "Second",
    "last line",
};

// Appends both batches to doc through append_to_document, with the program's data kept in the
// temporary directory.
Status append_batches(const TempDir& dir, const std::filesystem::path& doc) {
  AppState state;
  state.data_dir = dir / "data";
  state.settings.doc = doc.string();
  state.pending = batches();
  return append_to_document(state);
}

// A Word document whose closing section properties hold a tracked change of themselves.
void write_docx_with_section_change(const std::filesystem::path& path) {
  std::string body = std::string(DOCX_DOCUMENT_TEMPLATE);
  std::string title = "<w:p><w:r><w:t>Phone notes</w:t></w:r></w:p>";
  // The title paragraph fills the body placeholder, six characters long.
  body.replace(body.find("{BODY}"), 6, title);
  std::string change =
      "<w:sectPrChange w:id=\"1\" w:author=\"Ann\" w:date=\"2025-01-01T00:00:00Z\"><w:sectPr>"
      "<w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:sectPrChange></w:sectPr>";
  // Replacing the last "</w:sectPr>", eleven characters, puts the change inside the body's closing
  // section properties and closes them again after it.
  body.replace(body.rfind("</w:sectPr>"), 11, change);
  // 0644 gives the owner read and write and everyone else read.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ZipWriter writer(out.get());
  ASSERT_TRUE(writer.add("[Content_Types].xml", DOCX_CONTENT_TYPES, kZipDeflated).ok());
  ASSERT_TRUE(writer.add("_rels/.rels", DOCX_RELS, kZipDeflated).ok());
  ASSERT_TRUE(writer.add("word/document.xml", body, kZipDeflated).ok());
  ASSERT_TRUE(writer.finish().ok());
}

// Two fresh documents from the program and one with a tracked section change must each read back
// the title and then every appended line.
TEST(OfficeDocuments, NewDocumentsWithAppendedNotesReadBackLineByLine) {
  TempDir dir;
  std::vector<std::filesystem::path> docs = {dir / "Word notes.docx", dir / "Writer notes.odt",
                                             dir / "Changed.docx"};
  ASSERT_TRUE(write_new_document(docs[0], false).ok());
  ASSERT_TRUE(write_new_document(docs[1], false).ok());
  write_docx_with_section_change(docs[2]);
  for (const auto& doc : docs) {
    Status s = append_batches(dir, doc);
    ASSERT_TRUE(s.ok()) << s.error();
  }

  auto texts = office_text(dir, docs);
  // Every one of these documents starts with the title line "Phone notes".
  std::vector<std::string> expected = {"Phone notes"};
  expected.insert(expected.end(), kAppendedLines.begin(), kAppendedLines.end());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].filename().string());
    expect_lines_in_order(texts[i], expected);
  }
}

TEST(OfficeDocuments, WriterLinesKeepTheirBlanks) {
  struct Case {
    std::string line;
    std::string reads;  // the line less its trailing blanks
  };
  const std::vector<Case> cases = {
      {"no blanks", "no blanks"},
      {" one leading", " one leading"},
      {"  two leading", "  two leading"},
      {"     five leading", "     five leading"},
      {"between  words   and    more", "between  words   and    more"},
      {"\t  tab then blanks", "\t  tab then blanks"},
      {"  blanks then\ttab", "  blanks then\ttab"},
      {"   ", ""},
      {"  trailing too  ", "  trailing too"},
      {"\xC2\xA0 no-break space first", "\xC2\xA0 no-break space first"},
      // A lone CR reads as a blank; the blanks after it stay.
      {"old\r  break", "old   break"},
      {"end", "end"},
  };
  // Each case is one line of a single note's text, so each expected line is what the reader gives
  // for that line.
  std::string text;
  // The note's title heads its lines.
  std::vector<std::string> expected = {"Blanks"};
  for (const Case& c : cases) {
    text += c.line + "\n";
    expected.push_back(c.reads);
  }
  TempDir dir;
  std::filesystem::path doc = dir / "Blanks.odt";
  ASSERT_TRUE(write_new_document(doc, false).ok());
  AppState state;
  state.data_dir = dir / "data";
  state.settings.doc = doc.string();
  state.pending = {
      Batch{.when = "Sat 12 Dec 2025, 09:14",
            .notes = {Note{.title = "Blanks", .kind = "text", .text = text, .items = {}}},
            .ids = {}}};
  Status s = append_to_document(state);
  ASSERT_TRUE(s.ok()) << s.error();

  // The note's heading and lines, one after the other, at the end of the document.
  const std::vector<std::string> lines = office_text(dir, {doc})[0];
  // The note is the last thing appended, so its heading and lines are the last lines of the text;
  // the bars in the message show blanks.
  ASSERT_GE(lines.size(), expected.size());
  const std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                      lines.end());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ("|" + tail[i] + "|", "|" + expected[i] + "|") << "line " << i;
  }
}

// A small PNG of 8 by 8 pixels in colour, written by hand.
std::string tiny_png() {
  // A PNG chunk is its data length as four big-endian bytes, the type, the data, then a CRC-32 of
  // type and data, also big-endian.
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    for (int shift : {24, 16, 8, 0})
      out.push_back(static_cast<char>((data.size() >> shift) & 0xff));
    out += type + data;
    std::string both = type + data;
    uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(both.data()), static_cast<uInt>(both.size()));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((crc >> shift) & 0xff));
    return out;
  };
  std::string raw;
  for (int y = 0; y < 8; ++y) {
    // Each row starts with filter byte 0, then three bytes per pixel whose first two vary with x
    // and y.
    raw.push_back('\0');
    for (int x = 0; x < 8; ++x) raw += std::string{char(x * 32), char(y * 32), char(128)};
  }
  // compressBound gives room for the worst case; the buffer is then cut to the size compress
  // reports.
  std::string packed(compressBound(raw.size()), '\0');
  uLongf packed_size = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(packed_size);
  // Width and height 8 as four-byte big-endian numbers, then bit depth, colour type and three
  // method bytes; giving the length 13 keeps the embedded zero bytes.
  std::string header("\0\0\0\x08\0\0\0\x08\x08\x02\0\0\0", 13);
  // The eight-byte PNG signature comes first, then the header, data and end chunks.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make four digits of six bits each. A last group of one byte gives two digits and
  // "==", of two bytes three digits and "=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

TEST(OfficeDocuments, DocumentsMadeByTheOfficeSuiteKeepEveryOtherPart) {
  TempDir dir;
  // The HTML gives LibreOffice a picture, a table, a page break and a two-column section to carry
  // into its own Word and Writer packages.
  write_file(dir / "Report.html",
             "<html><body><h1>Quarterly report</h1><p>Before the picture "
             "<img src=\"data:image/png;base64," +
                 base64(tiny_png()) +
                 "\" width=\"64\" height=\"64\"></p>"
                 "<table border=\"1\"><tr><td>cell one</td><td>cell two</td></tr></table>"
                 "<p style=\"page-break-before: always\">After the break</p>"
                 "<div style=\"column-count:2\"><p>In two columns</p></div>"
                 "<p>After the columns</p></body></html>");
  // The same HTML goes through the HTML import filter once to Word and once to Writer, both into
  // out.
  soffice_convert(dir, {dir / "Report.html"}, "docx:MS Word 2007 XML", "out", "HTML (StarWriter)");
  soffice_convert(dir, {dir / "Report.html"}, "odt:writer8", "out", "HTML (StarWriter)");

  struct Format {
    std::string made;
    std::string copy;
    std::string text_part;
    std::string picture_folder;
  } formats[] = {{"Report.docx", "Word report.docx", "word/document.xml", "word/media/"},
                 {"Report.odt", "Writer report.odt", "content.xml", "Pictures/"}};
  std::vector<std::filesystem::path> appended;
  for (const Format& f : formats) {
    SCOPED_TRACE(f.made);
    std::filesystem::path made = dir / "out" / f.made;
    ASSERT_TRUE(std::filesystem::exists(made)) << read_file(dir / "soffice.log");
    // The office suite embedded the picture: the package is the real-world shape we want.
    auto reader = ZipReader::open(made);
    ASSERT_TRUE(reader.ok()) << reader.error();
    bool has_picture = false;
    for (const ZipEntry& e : reader->entries()) has_picture |= e.name.starts_with(f.picture_folder);
    EXPECT_TRUE(has_picture);
    if (f.text_part == "word/document.xml") {
      // The columns are a section of their own: section properties inside paragraphs, followed
      // by more paragraphs, ahead of the body's own closing ones.
      std::string text = *reader->read(*reader->find(f.text_part));
      EXPECT_NE(text.find("<w:pPr><w:sectPr"), std::string::npos);
    }

    std::filesystem::create_directories(dir / "docs");
    std::filesystem::path doc = dir / "docs" / f.copy;
    // Appending works on a copy, so the made file stays as it was to compare against.
    std::filesystem::copy_file(made, doc);
    Status s = append_batches(dir, doc);
    ASSERT_TRUE(s.ok()) << s.error();
    // Every part other than the text part must come through unchanged.
    test::expect_same_package_but(made, doc, f.text_part);
    appended.push_back(doc);
  }

  auto texts = office_text(dir, appended);
  // The suite's own lines come first, then the appended ones.
  std::vector<std::string> expected = {"Quarterly report", "cell one",       "cell two",
                                       "After the break",  "In two columns", "After the columns"};
  expected.insert(expected.end(), kAppendedLines.begin(), kAppendedLines.end());
  for (std::size_t i = 0; i < appended.size(); ++i) {
    SCOPED_TRACE(appended[i].filename().string());
    expect_lines_in_order(texts[i], expected);
  }
}

// A plain text document as odfpy (python3-odf) writes it: each part declares only the namespaces
// odfpy itself uses, so content.xml has no style: or fo: prefix for the heading styles.
void write_odfpy_document(const std::filesystem::path& path) {
  const std::string head = "<?xml version='1.0' encoding='UTF-8'?>\n";
  // Every part declares these; only meta.xml and the manifest also declare the namespaces in more.
  const std::string own =
      " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
      " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
      " xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\""
      " xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"";
  const std::string more =
      " xmlns:chart=\"urn:oasis:names:tc:opendocument:xmlns:chart:1.0\""
      " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
      " xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\""
      " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
      " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"";
  auto entry = [](const std::string& name) {
    return "<manifest:file-entry manifest:full-path=\"" + name +
           "\" manifest:media-type=\"text/xml\"/>";
  };
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ZipWriter writer(out.get());
  // mimetype comes first and stored, as in the program's own Writer packages.
  ASSERT_TRUE(writer.add("mimetype", "application/vnd.oasis.opendocument.text", kZipStored).ok());
  ASSERT_TRUE(writer
                  .add("styles.xml",
                       head + "<office:document-styles" + own +
                           " office:version=\"1.2\"><office:styles/><office:automatic-styles>"
                           "</office:automatic-styles></office:document-styles>",
                       kZipDeflated)
                  .ok());
  // content.xml has an empty automatic-styles element and binds no style: or fo: prefix, so the
  // heading styles must go in without relying on either being declared.
  ASSERT_TRUE(writer
                  .add("content.xml",
                       head + "<office:document-content" + own +
                           " office:version=\"1.2\"><office:automatic-styles/><office:body>"
                           "<office:text><text:p>Shopping list</text:p></office:text>"
                           "</office:body></office:document-content>",
                       kZipDeflated)
                  .ok());
  ASSERT_TRUE(writer
                  .add("meta.xml",
                       head + "<office:document-meta" + own + more +
                           " office:version=\"1.2\"><office:meta><meta:generator>ODFPY/1.4.2"
                           "</meta:generator></office:meta></office:document-meta>",
                       kZipDeflated)
                  .ok());
  ASSERT_TRUE(writer
                  .add("META-INF/manifest.xml",
                       head + "<manifest:manifest" + own + more +
                           "><manifest:file-entry manifest:full-path=\"/\" "
                           "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>" +
                           entry("styles.xml") + entry("content.xml") + entry("meta.xml") +
                           "</manifest:manifest>",
                       kZipDeflated)
                  .ok());
  ASSERT_TRUE(writer.finish().ok());
}

// The paragraph style LibreOffice gives the line `text` in its flat XML export, with the
// properties it resolved for it (an automatic style of its own naming).
std::string style_of_line(const std::string& flat, const std::string& text) {
  // Finds the heading by its text and closing tag, steps back to its opening tag, reads its style
  // name (17 is the length of text:style-name=") and returns that style's definition up to its
  // closing tag. A missing heading or style comes back as a message, so the EXPECT output shows
  // what went wrong.
  std::size_t at = flat.find(">" + text + "</text:h>");
  if (at == std::string::npos) return "no heading \"" + text + "\"";
  std::size_t open = flat.rfind("<text:h ", at);
  std::size_t name_at = flat.find("text:style-name=\"", open) + 17;
  std::string name = flat.substr(name_at, flat.find('"', name_at) - name_at);
  std::size_t style = flat.find("<style:style style:name=\"" + name + "\"");
  if (style == std::string::npos) return "no style " + name;
  return flat.substr(style, flat.find("</style:style>", style) - style);
}

TEST(OfficeDocuments, AWriterDocumentDeclaringOnlyItsOwnNamespacesGetsStyledHeadings) {
  TempDir dir;
  std::filesystem::path doc = dir / "Shopping.odt";
  write_odfpy_document(doc);
  AppState state;
  state.data_dir = dir / "data";
  state.settings.doc = doc.string();
  state.pending = {
      Batch{.when = "Sat 12 Dec 2025, 09:14",
            .notes = {Note{.title = "Market", .kind = "text", .text = "oat milk", .items = {}}},
            .ids = {}}};
  Status s = append_to_document(state);
  ASSERT_TRUE(s.ok()) << s.error();

  // A namespace-aware parser takes the text part: an unbound prefix is fatal there.
  write_file(dir / "content.xml", *read_zip_entry(doc, "content.xml"));
  std::string parse =
      "python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' '" +
      (dir / "content.xml").string() + "'";
  // python3 exits non-zero when parsing fails, and the file is printed with the failure.
  EXPECT_EQ(std::system(parse.c_str()), 0) << read_file(dir / "content.xml");

  auto texts = office_text(dir, {doc});
  expect_lines_in_order(
      texts[0], {"Shopping list", "Phone notes " + kEnDash + " Sat 12 Dec 2025, 09:14", "Market",
                 "oat milk"});
  // The headings keep the looks of their styles when the office suite reads the file.
  soffice_convert(dir, {doc}, "fodt", "flat");
  // The flat file is read whole as one string for style_of_line to search.
  std::string flat = read_file(dir / "flat" / "Shopping.fodt");
  std::string batch_heading =
      style_of_line(flat, "Phone notes " + kEnDash + " Sat 12 Dec 2025, 09:14");
  // The batch heading keeps the H2 looks, 15pt and the blue colour; the note heading the H3 ones,
  // 12pt and bold.
  EXPECT_NE(batch_heading.find("fo:font-size=\"15pt\""), std::string::npos) << batch_heading;
  EXPECT_NE(batch_heading.find("fo:color=\"#1d4f91\""), std::string::npos) << batch_heading;
  std::string note_heading = style_of_line(flat, "Market");
  EXPECT_NE(note_heading.find("fo:font-size=\"12pt\""), std::string::npos) << note_heading;
  EXPECT_NE(note_heading.find("fo:font-weight=\"bold\""), std::string::npos) << note_heading;
}

TEST(OfficeDocuments, ABatchStillStandsAtTheEndOnceTheOfficeSuiteSavedTheDocument) {
  TempDir dir;
  // Reversed, so appended[1] is the 09:14 batch and the one appended last.
  const std::vector<Batch> appended = {batches()[1], batches()[0]};
  for (const std::string name : {"Word notes.docx", "Writer notes.odt"}) {
    SCOPED_TRACE(name);
    const bool word = name.ends_with(".docx");
    const std::filesystem::path doc = dir / name;
    ASSERT_TRUE(write_new_document(doc, false).ok());
    AppState state;
    state.data_dir = dir / "data";
    state.settings.doc = doc.string();
    state.pending = appended;
    const Status s = append_to_document(state);
    ASSERT_TRUE(s.ok()) << s.error();

    // LibreOffice rewrites the document in its own markup into the saved folder under the same
    // name.
    soffice_convert(dir, {doc}, word ? "docx:MS Word 2007 XML" : "odt", "saved");
    const std::filesystem::path saved = dir / "saved" / name;
    const Result<std::string> text =
        read_zip_entry(saved, word ? "word/document.xml" : "content.xml");
    ASSERT_TRUE(text.ok()) << text.error();
    // The markup is the suite's own now: only the text can tell.
    const std::string fragment = word ? docx_fragment(appended[1]) : odt_fragment(appended[1]);
    // The fragment the program wrote no longer appears verbatim.
    EXPECT_EQ(text->find(fragment), std::string::npos);

    // batch_at_end must still find the last batch at the end by its text, and must not find the
    // earlier one there.
    const Result<bool> last = batch_at_end(saved, appended[1]);
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_TRUE(*last);
    const Result<bool> earlier = batch_at_end(saved, appended[0]);
    ASSERT_TRUE(earlier.ok()) << earlier.error();
    EXPECT_FALSE(*earlier);
  }
}

}  // namespace
}  // namespace bw
