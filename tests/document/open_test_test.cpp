#include "document/open_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/zip_fixture.h"

namespace bw {
namespace {

using test::TempDir;
using test::write_file;

TEST(HasWordOwnerFile, MatchesTheEndOfTheNameInAnyCase) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool expected;
  } cases[] = {
      {"Phone notes.docx", {"~$one notes.docx"}, true},
      {"Phone notes.docx", {"~$PHONE NOTES.DOCX"}, true},
      {"Phone notes.docx", {"other.docx", "~$x"}, false},  // too short to count
      {"xab", {"~$ab"}, false},                            // 4 bytes: still too short
      {"My notes.docx", {"~$notes.docx"}, true},           // another document's owner file
      {"Phone notes.docx", {"~$notes.odt", "$~otes.docx", "~~$tes.docx"}, false},
      {"Phone notes.odt", {"~$notes.odt"}, true},  // the format does not matter
      // Full Unicode lower case: É and é, and İ whose lower case is two characters.
      {"\xC3\x89T\xC3\x89 notes.docx", {"~$\xC3\xA9t\xC3\xA9 NOTES.docx"}, true},
      {"\xC4\xB0stanbul.docx", {"~$i\xCC\x87stanbul.docx"}, true},
      {"Phone notes.docx", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_word_owner_file(c.name, c.entries), c.expected);
  }
}

TEST(DocumentIsOpen, FindsTheMarkersNextToTheDocument) {
  TempDir dir;
  std::filesystem::path doc = dir / "Phone notes.odt";
  write_file(doc, "x");
  EXPECT_FALSE(document_is_open(doc));

  write_file(dir / ".~lock.Phone notes.odt#", "");
  EXPECT_TRUE(document_is_open(doc));
  std::filesystem::remove(dir / ".~lock.Phone notes.odt#");

  write_file(dir / "~$one notes.odt", "");
  EXPECT_TRUE(document_is_open(doc));
  std::filesystem::remove(dir / "~$one notes.odt");

  // A lock file of another document, or in another folder, does not count.
  write_file(dir / ".~lock.Other.odt#", "");
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "sub" / ".~lock.Phone notes.odt#", "");
  EXPECT_FALSE(document_is_open(doc));
}

TEST(DocumentIsOpen, AFolderThatCannotBeListedHoldsNoMarker) {
  TempDir dir;
  EXPECT_FALSE(document_is_open(dir / "missing" / "Phone notes.docx"));
  // The document's "folder" is a file.
  write_file(dir / "file", "");
  EXPECT_FALSE(document_is_open(dir / "file" / "Phone notes.docx"));
}

}  // namespace
}  // namespace bw
