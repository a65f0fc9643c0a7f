/*
 * Tests making a new Word or Writer document from a save dialog and choosing an existing one from
 * an open dialog, using a fake dialog that returns a fixed answer. They pin the file name rules,
 * the exact content and order of package entries, and that every refusal or failure leaves the
 * folder's names and an existing document as they were.
 */
#include "document/new_doc.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "document/new_doc_templates.h"
#include "document/zip_fixture.h"
#include "document/zip_package.h"

namespace bw {
namespace {

using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

// Answers every dialog with a fixed path, or cancels; remembers what it was asked.
class FakeDialogs : public DocDialogs {
 public:
  // An empty answer plays a cancelled dialog.
  explicit FakeDialogs(std::optional<std::string> answer) : answer_(std::move(answer)) {}

  std::optional<std::string> save_file(const std::string& title, const std::string& suggested,
                                       const std::vector<FileFilter>& filters) override {
    title_ = title;
    suggested_ = suggested;
    filters_ = filters;
    return answer_;
  }
  std::optional<std::string> open_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) override {
    title_ = title;
    filters_ = filters;
    return answer_;
  }

  std::optional<std::string> answer_;
  std::string title_;
  // Only save_file sets this, so the default shows whether the save dialog was ever asked.
  std::string suggested_ = "(none)";
  std::vector<FileFilter> filters_;
};

// Joins filters as "name: ext ext;", so one filter named Word document with docx gives "Word
// document: docx;".
std::string filters_text(const std::vector<FileFilter>& filters) {
  std::string out;
  for (const FileFilter& f : filters) {
    out += f.name + ":";
    for (const std::string& e : f.extensions) out += " " + e;
    out += ";";
  }
  return out;
}

TEST(NewDocTemplates, HaveTheirExactSizes) {
  // Pins the byte length of each template, so any change to one shows up here first.
  EXPECT_EQ(ODT_MIMETYPE.size(), 39u);
  EXPECT_EQ(ODT_MANIFEST.size(), 391u);
  EXPECT_EQ(ODT_CONTENT_TEMPLATE.size(), 754u);
  EXPECT_EQ(DOCX_CONTENT_TYPES.size(), 430u);
  EXPECT_EQ(DOCX_RELS.size(), 298u);
  EXPECT_EQ(DOCX_DOCUMENT_TEMPLATE.size(), 340u);
}

// The extension check ignores case and looks only at the last path part: "v1.2" in a folder name
// is no extension, ".hidden" has none, and a name ending in a bare dot ends in .docx.
TEST(NewDocPath, TheExtensionBecomesDocxUnlessItIsAlreadyAFormat) {
  struct Case {
    const char* answer;
    const char* path;
  } cases[] = {
      {"/n/Ideas", "/n/Ideas.docx"},    {"/n/Ideas.txt", "/n/Ideas.docx"},
      {"/n/Notes.ODT", "/n/Notes.ODT"}, {"/n/Notes.DocX", "/n/Notes.DocX"},
      {"/n/a.b.odt", "/n/a.b.odt"},     {"/n/.hidden", "/n/.hidden.docx"},
      {"/n/Notes.", "/n/Notes.docx"},   {"/n/v1.2/Ideas", "/n/v1.2/Ideas.docx"},
  };
  for (const Case& c : cases) EXPECT_EQ(new_doc_path(c.answer), c.path) << c.answer;
}

struct PackageEntry {
  std::string name;
  std::uint16_t method;
  std::string content;
};

// Entries must match in count and order, each stamped with the earliest zip date and time and zero
// external attributes, and each entry's content is compared after reading it back.
void expect_package(const std::filesystem::path& path, const std::vector<PackageEntry>& expected) {
  auto reader = ZipReader::open(path);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader->entries().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ZipEntry& entry = reader->entries()[i];
    EXPECT_EQ(entry.name, expected[i].name);
    EXPECT_EQ(entry.method, expected[i].method);
    EXPECT_EQ(entry.dos_date, kZipEarliestDate);
    EXPECT_EQ(entry.dos_time, kZipEarliestTime);
    EXPECT_EQ(entry.external_attributes, 0u);
    EXPECT_EQ(*reader->read(entry), expected[i].content);
  }
}

TEST(WriteNewDocument, WordAndWriterPackagesHoldOnlyTheTitle) {
  TempDir dir;
  ASSERT_TRUE(write_new_document(dir / "Ideas.docx", false).ok());
  std::string title_paragraph =
      "<w:p><w:pPr><w:spacing w:after=\"160\"/><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:rPr>"
      "<w:b/><w:sz w:val=\"40\"/></w:rPr><w:t xml:space=\"preserve\">Phone notes</w:t></w:r></w:p>";
  std::string body = std::string(DOCX_DOCUMENT_TEMPLATE);
  // Six is the length of "{BODY}", so the placeholder is replaced whole by the title paragraph.
  body.replace(body.find("{BODY}"), 6, title_paragraph);
  expect_package(dir / "Ideas.docx",
                 {{"[Content_Types].xml", kZipDeflated, std::string(DOCX_CONTENT_TYPES)},
                  {"_rels/.rels", kZipDeflated, std::string(DOCX_RELS)},
                  {"word/document.xml", kZipDeflated, body}});

  ASSERT_TRUE(write_new_document(dir / "Ideas.ODT", false).ok());
  std::string content = std::string(ODT_CONTENT_TEMPLATE);
  // Seven is the length of "{TITLE}"; the Writer title goes in as plain text, with no paragraph
  // markup around it.
  content.replace(content.find("{TITLE}"), 7, "Phone notes");
  // The mimetype entry comes first and stored, not deflated, unlike the other entries.
  expect_package(dir / "Ideas.ODT",
                 {{"mimetype", kZipStored, "application/vnd.oasis.opendocument.text"},
                  {"META-INF/manifest.xml", kZipDeflated, std::string(ODT_MANIFEST)},
                  {"content.xml", kZipDeflated, content}});
  // No temporary files stay behind.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Ideas.ODT", "Ideas.docx"}));
}

class NewDocTest : public ::testing::Test {
 protected:
  // Each test gets a fresh docs folder inside its own temporary directory.
  void SetUp() override { std::filesystem::create_directories(dir / "docs"); }

  TempDir dir;
};

TEST_F(NewDocTest, MakesTheDocumentAndGivesItsPath) {
  // An answer without an extension is saved as Ideas.docx, and that path is what new_doc returns.
  FakeDialogs dialogs((dir / "docs" / "Ideas").string());
  auto made = new_doc(dialogs);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, dir / "docs" / "Ideas.docx");
  EXPECT_EQ(dialogs.title_, "Make a new document for your notes (.docx = Word, .odt = Writer)");
  EXPECT_EQ(dialogs.suggested_, "Phone notes.docx");
  EXPECT_EQ(filters_text(dialogs.filters_), "Word document: docx;Writer document: odt;");
  EXPECT_TRUE(read_zip_entry(dir / "docs" / "Ideas.docx", "word/document.xml").ok());
  EXPECT_EQ(names_in(dir / "docs"), std::set<std::string>{"Ideas.docx"});
}

TEST_F(NewDocTest, RefusalsLeaveFilesAsTheyWere) {
  const std::filesystem::path docs = dir / "docs";
  // Each case starts from an empty docs folder, runs its setup and records the names there; after
  // new_doc the names must be the same and an existing Ideas.docx must still hold "mine".
  struct Case {
    const char* label;
    std::optional<std::string> answer;
    std::function<void()> before;
    std::string error;  // empty: the reply is false
  } cases[] = {
      {"cancelled", std::nullopt, nullptr, ""},
      {"open in Word", (docs / "Ideas.docx").string(),
       [&] {
         write_file(docs / "Ideas.docx", "mine");
         // The "~$Ideas.docx" file beside the document is what makes it count as open.
         write_file(docs / "~$Ideas.docx", "");
       },
       "That document is open in Word or Writer - close it first"},
      // The dialog asked about Ideas.txt, never about the Ideas.docx we would write instead.
      {"a changed name that exists", (docs / "Ideas.txt").string(),
       [&] { write_file(docs / "Ideas.docx", "mine"); },
       "Ideas.docx already exists - choose another name for the new document"},
      {"no such folder", (docs / "missing" / "Ideas.docx").string(), nullptr,
       "can't create the document: No such file or directory (os error 2)"},
      {"a folder by that name", (docs / "Ideas.docx").string(),
       [&] { std::filesystem::create_directory(docs / "Ideas.docx"); },
       "can't create the document: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(docs);
    std::filesystem::create_directory(docs);
    if (c.before) c.before();
    std::set<std::string> names = names_in(docs);

    FakeDialogs dialogs(c.answer);
    auto made = new_doc(dialogs);
    if (c.error.empty()) {
      ASSERT_TRUE(made.ok());
      // A cancelled dialog gives success holding no path.
      EXPECT_FALSE(made->has_value());
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error(), c.error);
    }
    EXPECT_EQ(names_in(docs), names);
    // Skipped when Ideas.docx is the folder made by the last case.
    if (std::filesystem::is_regular_file(docs / "Ideas.docx")) {
      EXPECT_EQ(read_file(docs / "Ideas.docx"), "mine");
    }
  }
}

// Unlike the renamed .txt case, the dialog named this exact file, so its old bytes are replaced by
// a new package.
TEST_F(NewDocTest, ReplacesTheFileTheDialogAskedAbout) {
  write_file(dir / "docs" / "Ideas.docx", "old bytes");
  FakeDialogs dialogs((dir / "docs" / "Ideas.docx").string());
  ASSERT_TRUE(new_doc(dialogs).ok());
  EXPECT_TRUE(read_zip_entry(dir / "docs" / "Ideas.docx", "word/document.xml").ok());
}

// choose_doc returns the dialog's answer without opening or checking the file.
TEST_F(NewDocTest, ChooseDocGivesTheAnswerAsItStands) {
  FakeDialogs cancel(std::nullopt);
  EXPECT_EQ(choose_doc(cancel), std::nullopt);

  // Not a package: given all the same, and the file is not touched.
  write_file(dir / "docs" / "notes.txt", "plain");
  FakeDialogs dialogs((dir / "docs" / "notes.txt").string());
  EXPECT_EQ(choose_doc(dialogs), (dir / "docs" / "notes.txt").string());
  EXPECT_EQ(dialogs.title_, "The document your notes go into (Word .docx or Writer .odt)");
  EXPECT_EQ(filters_text(dialogs.filters_), "Word or Writer document: docx odt;");
  EXPECT_EQ(read_file(dir / "docs" / "notes.txt"), "plain");
}

}  // namespace
}  // namespace bw
