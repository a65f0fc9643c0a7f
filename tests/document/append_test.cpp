/*
 * Tests append_to_document, which writes the batches waiting in AppState into the Word (.docx) or
 * Writer (.odt) package named in its settings. Each test builds a ZIP package with build_zip,
 * places it in a temporary docs directory and fills state.pending. It then checks the rewritten
 * XML part against docx_fragment or odt_fragment output, checks that every other entry matches the
 * original package, and checks the copies under data/backups, the inbox marks and what is left in
 * the queue. Failure cases check that the document bytes, the queue and the inbox are unchanged
 * and that no backup directory was made. An optional replace callback lets tests watch, or fail,
 * the step that moves the finished temporary file over the document.
 */
#include "document/append.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/time_text.h"
#include "document/docx_fragment.h"
#include "document/odt_fragment.h"
#include "document/package_checks.h"
#include "document/zip_fixture.h"
#include "document/zip_package.h"

namespace bw {
namespace {

using test::build_zip;
using test::expect_same_package_but;
using test::FixtureEntry;
using test::read_file;
using test::TempDir;
using test::write_file;

// Tail of the body that every expected result keeps intact after the new batches. It holds a
// nested sectPr inside sectPrChange, so an insert placed at the first sectPr found would land
// inside the tracked change instead of before the body's own section.
const std::string kWordBodyEnd =
    "<w:sectPr w:rsidR=\"00A1\"><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:sectPrChange w:id=\"7\" w:author=\"Ann\" w:date=\"2025-01-01T00:00:00Z\">"
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:sectPrChange></w:sectPr>"
    "</w:body></w:document>";
// Ends with kWordBodyEnd, so removing that suffix gives the text before the insertion point. The
// CRLF and the two-byte UTF-8 letter must survive the rewrite byte for byte.
const std::string kWordText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body><w:p><w:r><w:t>Caf\xC3\xA9 list</w:t></w:r></w:p>" +
    kWordBodyEnd;

// Closing tags that the Writer batches go in front of.
const std::string kWriterBodyEnd = "</office:text></office:body></office:document-content>";
// The root element has office:version but no xmlns declarations, which is why the Writer test
// expects four namespace declarations to be added to it.
const std::string kWriterText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document-content office:version=\"1.3\"><office:automatic-styles/>"
    "<office:body><office:text><text:p text:style-name=\"Standard\">Old</text:p>" +
    kWriterBodyEnd;

// A Word package as another tool might lay it out: data descriptors, a ZIP64 picture, extra
// fields, Unix attributes and an archive comment.
std::string word_package(const std::string& text = kWordText) {
  // Written with a data descriptor after its data, so sizes are not known from the local header
  // alone.
  FixtureEntry types{.name = "[Content_Types].xml", .data = "<Types/>", .descriptor = true};
  FixtureEntry rels{.name = "_rels/.rels", .data = "<Relationships/>"};
  // Nine raw bytes of extra field that the rewrite must carry over unchanged for
  // expect_same_package_but to pass.
  rels.extra = std::string("\x55\x54\x05\x00\x03\x01\x02\x03\x04", 9);
  FixtureEntry body{.name = "word/document.xml", .data = text, .descriptor = true};
  // 50000 bytes of noise, stored without compression and flagged ZIP64.
  FixtureEntry picture{.name = "word/media/image1.png", .data = test::noise(50000), .method = 0};
  picture.zip64 = true;
  FixtureEntry core{.name = "docProps/core.xml", .data = "<cp:coreProperties/>"};
  core.descriptor = true;
  // A data descriptor written without its optional signature.
  core.descriptor_signature = false;
  // The archive comment is part of what expect_same_package_but compares.
  return build_zip({types, rels, body, picture, core}, "made elsewhere");
}

std::string writer_package(const std::string& text = kWriterText) {
  // Stored, first, with made_by and external attributes set, so the test can check that the
  // mimetype entry keeps its first place and method after the rewrite.
  FixtureEntry mimetype{.name = "mimetype",
                        .data = "application/vnd.oasis.opendocument.text",
                        .method = 0,
                        .made_by = 0x0014,
                        .external = 0};
  // The text part that append_to_document rewrites for Writer documents.
  FixtureEntry content{.name = "content.xml", .data = text};
  FixtureEntry styles{.name = "styles.xml", .data = "<office:document-styles/>"};
  FixtureEntry picture{.name = "Pictures/1.png", .data = test::noise(30000), .method = 0};
  FixtureEntry manifest{.name = "META-INF/manifest.xml", .data = "<manifest:manifest/>"};
  return build_zip({mimetype, content, styles, picture, manifest});
}

// A plain text note with no list items.
Note text_note(std::string title, std::string text) {
  return Note{.title = std::move(title), .kind = "text", .text = std::move(text), .items = {}};
}

// ids are the inbox ids the batch carries; they need not all exist in the inbox (9 does not).
Batch batch(std::string when, std::vector<std::uint64_t> ids) {
  // The title's <, &, > and quotes, and the tab, double space and ü in the text note, push the
  // fragments through XML escaping and whitespace handling.
  Note list{.title = "Shop <&> \"now\"",
            .kind = "list",
            .text = "",
            .items = {{.t = "eggs", .done = false}, {.t = "flour", .done = true}}};
  return Batch{.when = std::move(when),
               .notes = {text_note("Idea", "Tab\there  and \xC3\xBC"), list},
               .ids = std::move(ids)};
}

// Each test gets its own TempDir with docs and data subdirectories. The inbox holds ids 4, 5 and
// 7, and only 7 already carries an added mark.
class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "docs");
    std::filesystem::create_directories(dir / "data");
    state.data_dir = dir / "data";
    state.inbox = {
        InNote{.id = 4, .ts = 1, .received = "r", .via = "wifi", .note = {}, .added = ""},
        InNote{.id = 5, .ts = 1, .received = "r", .via = "wifi", .note = {}, .added = ""},
        InNote{.id = 7,
               .ts = 1,
               .received = "r",
               .via = "wifi",
               .note = {},
               .added = "Old.docx - Mon 1 Jan, 10:00"}};
  }

  // Also points state.settings.doc at the file, which is how append_to_document finds its target.
  std::filesystem::path place(const std::string& name, const std::string& bytes) {
    std::filesystem::path path = dir / "docs" / name;
    write_file(path, bytes);
    state.settings.doc = path.string();
    return path;
  }

  // Oldest first.
  std::vector<std::string> backups() const {
    // Pairs sort by write time first and by path on ties, so copies made within one clock tick
    // still come out in a fixed order.
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
    // No directory means no backup was ever made. Returning early also avoids directory_iterator
    // throwing.
    if (!std::filesystem::exists(dir / "data" / "backups")) return {};
    for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "backups")) {
      files.emplace_back(e.last_write_time(), e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    for (auto& file : files) names.push_back(file.second);
    return names;
  }

  TempDir dir;
  AppState state;
};

TEST_F(AppendTest, WordBatchesGoInFrontOfTheBodySectionAndOutsideTheTrackedChange) {
  auto doc = place("Phone notes.docx", word_package());
  std::string original = read_file(doc);
  Batch first = batch("Sat 12 Dec 2025, 09:14", {4, 7, 9});
  Batch second = batch("Sat 12 Dec 2025, 09:20", {5});
  state.pending = {first, second};
  // Captured both before and after the call, so the test passes if the minute rolls over while the
  // append runs.
  std::string minute_before = short_time_text(std::chrono::system_clock::now());

  Status s = append_to_document(state);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(state.pending.empty());

  // For example, kWordText minus kWordBodyEnd ends right after the last </w:p>. Both fragments, in
  // queue order, are expected between that head and the tail.
  std::string head = kWordText.substr(0, kWordText.size() - kWordBodyEnd.size());
  EXPECT_EQ(*read_zip_entry(doc, "word/document.xml"),
            head + docx_fragment(first) + docx_fragment(second) + kWordBodyEnd);
  write_file(dir / "original.docx", original);
  expect_same_package_but(dir / "original.docx", doc, "word/document.xml");
  // The temporary file, named after the document's stem, is gone once the replace has happened.
  EXPECT_FALSE(std::filesystem::exists(dir / "docs" / "Phone notes.brindlewick-new"));

  // Entries 4 and 7 share one mark (7 had an older one); 5 went in with the second batch.
  std::string minute_after = short_time_text(std::chrono::system_clock::now());
  for (const InNote& note : state.inbox) {
    // Id 5 came only with the second batch, so its mark may carry either minute.
    EXPECT_TRUE(note.added == "Phone notes.docx - " + minute_before ||
                note.added == "Phone notes.docx - " + minute_after)
        << note.added;
  }

  // One backup per batch: the document before the first batch and before the second.
  auto copies = backups();
  // Copy 0 was made before the first batch and matches the original. Copy 1 was made before the
  // second batch, so it already holds the first batch and differs from the original.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_SAME_BYTES(read_file(copies[0]), original);
  EXPECT_EQ(std::filesystem::path(copies[0]).extension(), ".docx");
  EXPECT_FALSE(read_file(copies[1]) == original);
}

TEST_F(AppendTest, WriterBatchesEndTheTextAndAddTheHeadingStylesAndNamespacesOnce) {
  auto doc = place("Phone notes.odt", writer_package());
  std::string original = read_file(doc);
  Batch first = batch("Sat 12 Dec 2025, 09:14", {4});
  Batch second = batch("Sat 12 Dec 2025, 09:20", {5});
  state.pending = {first, second};

  Status s = append_to_document(state);
  ASSERT_TRUE(s.ok()) << s.error();

  std::string head = kWriterText.substr(0, kWriterText.size() - kWriterBodyEnd.size());
  // add_writer_styles is applied once, to the result of the first batch. The second fragment is
  // spliced in as text alone, so heading styles must not be added a second time.
  std::string once = add_writer_styles(kWriterText, head + odt_fragment(first) + kWriterBodyEnd);
  std::string twice =
      once.substr(0, once.size() - kWriterBodyEnd.size()) + odt_fragment(second) + kWriterBodyEnd;
  // The root declared none of the prefixes the batch uses: the first batch declares them all.
  const std::string root = "<office:document-content";
  // Declarations go right after the element name, ahead of office:version.
  twice.insert(twice.find(root) + root.size(),
               " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
               " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
               " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
               " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"");
  EXPECT_EQ(*read_zip_entry(doc, "content.xml"), twice);

  write_file(dir / "original.odt", original);
  expect_same_package_but(dir / "original.odt", doc, "content.xml");
  // ODF packages keep mimetype as the first entry, uncompressed, and the rewrite must preserve
  // both.
  auto after = ZipReader::open(doc);
  EXPECT_EQ(after->entries()[0].name, "mimetype");
  EXPECT_EQ(after->entries()[0].method, kZipStored);
}

TEST_F(AppendTest, TheFormatFollowsTheExtensionNotTheContent) {
  // Upper-case .DOCX is Word; a Word package named .doc is taken for Writer and refused.
  auto upper = place("Notes.DOCX", word_package());
  state.pending = {batch("w", {4})};
  ASSERT_TRUE(append_to_document(state).ok());
  EXPECT_NE(read_zip_entry(upper, "word/document.xml")->find("Idea"), std::string::npos);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(std::filesystem::path(backups()[0]).filename().string().substr(0, 6), "Notes-");
  EXPECT_EQ(std::filesystem::path(backups()[0]).extension(), ".docx");

  place("Notes.doc", word_package());
  state.pending = {batch("w", {4})};
  // A .doc extension is opened as Writer, so the error comes from content.xml missing in the Word
  // package.
  EXPECT_EQ(append_to_document(state).error(),
            "Couldn't add to Notes.doc: not a Writer document (.odt): specified file not found "
            "in archive - the notes are waiting on the PC");
}

TEST_F(AppendTest, ALinkedDocumentIsWrittenWhereTheLinkPoints) {
  std::filesystem::create_directories(dir / "real");
  write_file(dir / "real" / "Phone notes.odt", writer_package());
  // The setting names the link, and the real file lives under a different name in another
  // directory.
  std::filesystem::create_symlink(dir / "real" / "Phone notes.odt", dir / "docs" / "Notes.odt");
  state.settings.doc = (dir / "docs" / "Notes.odt").string();
  state.pending = {batch("w", {4})};

  // Writer has the file open under its own name: its marker sits next to the file, not the link.
  const std::string original = read_file(dir / "real" / "Phone notes.odt");
  // The lock marker is looked up beside the link's target under the target's name. The error
  // message still uses the link's name.
  write_file(dir / "real" / ".~lock.Phone notes.odt#", "");
  EXPECT_EQ(append_to_document(state).error(),
            "Notes.odt is open in Writer or Word - the notes go in when you close it");
  EXPECT_SAME_BYTES(read_file(dir / "real" / "Phone notes.odt"), original);
  std::filesystem::remove(dir / "real" / ".~lock.Phone notes.odt#");

  Status s = append_to_document(state);
  ASSERT_TRUE(s.ok()) << s.error();
  // The link itself stays a link: the write went to the file it points at.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "docs" / "Notes.odt"));
  EXPECT_NE(read_zip_entry(dir / "real" / "Phone notes.odt", "content.xml")->find("Idea"),
            std::string::npos);
  ASSERT_EQ(backups().size(), 1u);
  // The backup is named after the link, not after the target.
  EXPECT_TRUE(std::filesystem::path(backups()[0]).filename().string().starts_with("Notes-"));
}

TEST_F(AppendTest, FailuresLeaveTheDocumentAndTheQueueAsTheyWere) {
  const std::string wrap_end = " - the notes are waiting on the PC";
  // Cut before </w:body>, so there is no body end to insert in front of.
  std::string no_body = kWordText.substr(0, kWordText.find("</w:body>"));
  // Two entries with the same name make the package invalid rather than one being picked.
  std::string two_parts = build_zip(
      {{.name = "content.xml", .data = kWriterText}, {.name = "content.xml", .data = kWriterText}});
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(const std::filesystem::path& docs)> around;
    std::string error;
  } cases[] = {
      {"Phone notes.docx", word_package(),
       [](auto& docs) { write_file(docs / ".~lock.Phone notes.docx#", ""); },
       "Phone notes.docx is open in Writer or Word - the notes go in when you close it"},
      {"Phone notes.docx", word_package(),
       [](auto& docs) { write_file(docs / "~$one notes.docx", ""); },
       "Phone notes.docx is open in Writer or Word - the notes go in when you close it"},
      {"Notes.txt", "plain text, not a package\n", nullptr,
       "Couldn't add to Notes.txt: not a Writer document (.odt): invalid Zip archive: could not "
       "find central directory end" +
           wrap_end},
      {"Phone notes.docx", build_zip({{.name = "word/other.xml", .data = "<x/>"}}), nullptr,
       "Couldn't add to Phone notes.docx: not a Word document (.docx): specified file not found "
       "in archive" +
           wrap_end},
      {"Phone notes.docx", word_package(no_body), nullptr,
       "Couldn't add to Phone notes.docx: this file has no text part - is it a Word document "
       "(.docx)?" +
           wrap_end},
      {"Phone notes.odt", writer_package("<office:document-content/>"), nullptr,
       "Couldn't add to Phone notes.odt: this file has no text part - is it a Writer document "
       "(.odt)?" +
           wrap_end},
      {"Phone notes.odt", writer_package("<office:text>\xC3(</office:text>"), nullptr,
       "Couldn't add to Phone notes.odt: stream did not contain valid UTF-8" + wrap_end},
      // Past long ASCII runs: a sequence cut short, and a surrogate between good ones.
      {"Phone notes.odt", writer_package("<office:text>0123456789abcdef\xE2\x98</office:text>"),
       nullptr, "Couldn't add to Phone notes.odt: stream did not contain valid UTF-8" + wrap_end},
      {"Phone notes.odt",
       writer_package("<office:text>0123456789\xC3\xA9\xED\xA0\x80\xC3\xA9</office:text>"), nullptr,
       "Couldn't add to Phone notes.odt: stream did not contain valid UTF-8" + wrap_end},
      {"Phone notes.odt", two_parts, nullptr,
       "Couldn't add to Phone notes.odt: not a Writer document (.odt): invalid Zip archive: more "
       "than one content.xml" +
           wrap_end},
      // Something in the way of the temporary file.
      {"Phone notes.odt", writer_package(),
       [](auto& docs) { std::filesystem::create_directory(docs / "Phone notes.brindlewick-new"); },
       "Couldn't add to Phone notes.odt: can't write next to the document: Is a directory (os "
       "error 21)" +
           wrap_end},
      // The document's own name is the temporary name: it must not be emptied.
      {"Phone notes.brindlewick-new", writer_package(), nullptr,
       "Couldn't add to Phone notes.brindlewick-new: can't write next to the document: the "
       "document itself has the temporary file's name" +
           wrap_end},
      // A hard link by the temporary name is the document too.
      {"Phone notes.odt", writer_package(),
       [](auto& docs) {
         // Opening the temporary name for writing would truncate the document through this link.
         // The byte comparison after the call would catch that.
         std::filesystem::create_hard_link(docs / "Phone notes.odt",
                                           docs / "Phone notes.brindlewick-new");
       },
       "Couldn't add to Phone notes.odt: can't write next to the document: the document itself "
       "has the temporary file's name" +
           wrap_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh directory per case keeps one case's leftovers, such as lock files, links or backups,
    // from affecting the next.
    TempDir fresh;
    std::filesystem::path docs = fresh / "docs";
    std::filesystem::create_directory(docs);
    write_file(docs / c.name, c.bytes);
    if (c.around) c.around(docs);
    // Copies the fixture's inbox but points data_dir into the fresh directory, so the backup check
    // is per case.
    AppState s = state;
    s.data_dir = fresh / "data";
    s.settings.doc = (docs / c.name).string();
    // Two batches, so a failure must leave both waiting, not only the first.
    s.pending = {batch("a", {4}), batch("b", {5})};
    AppState before = s;

    Status result = append_to_document(s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // Byte equality also covers the hard-link and temporary-name cases, where the document could
    // otherwise be emptied.
    EXPECT_SAME_BYTES(read_file(docs / c.name), c.bytes);
    EXPECT_EQ(s.pending, before.pending);
    EXPECT_EQ(s.inbox, before.inbox);
    EXPECT_FALSE(std::filesystem::exists(fresh / "data" / "backups"));
  }
}

// With no document set, an empty queue returns success before any path is checked.
TEST_F(AppendTest, NothingWaitingOrNothingToWriteInto) {
  // Empty queue: success without looking at the (unset) document.
  EXPECT_TRUE(append_to_document(state).ok());

  state.pending = {batch("a", {4})};
  EXPECT_EQ(append_to_document(state).error(),
            "No document chosen on the PC yet - the notes are waiting there");
  state.settings.doc = (dir / "docs" / "Phone notes.docx").string();
  EXPECT_EQ(append_to_document(state).error(),
            "Phone notes.docx is missing on the PC - the notes are waiting there");
  std::filesystem::create_directory(dir / "docs" / "Phone notes.docx");
  EXPECT_EQ(append_to_document(state).error(),
            "Couldn't add to Phone notes.docx: can't open the document: Is a directory (os error "
            "21) - the notes are waiting on the PC");
  // None of the three errors removed the waiting batch.
  EXPECT_EQ(state.pending.size(), 1u);
}

TEST_F(AppendTest, AFailedReplaceKeepsThatBatchAndTheLaterOnesWaiting) {
  auto doc = place("Phone notes.odt", writer_package());
  std::string original = read_file(doc);
  Batch first = batch("1", {4});
  state.pending = {first, batch("2", {5}), batch("3", {7})};
  std::vector<std::string> documents_seen;

  int calls = 0;
  // The callback gets the temporary and document paths and must do the move itself. Returning a
  // failure stands in for a replace the system refused.
  Status s = append_to_document(state, [&](const auto& temporary, const auto& document) -> Status {
    // At this moment the new package is complete and the document is as it was.
    EXPECT_TRUE(ZipReader::open(temporary).ok());
    documents_seen.push_back(read_file(document));
    // The second call fails, so the first batch is committed and the second and third are not.
    if (++calls == 2) return fail("Device or resource busy (os error 16)");
    std::filesystem::rename(temporary, document);
    return Status::success();
  });
  EXPECT_EQ(s.error(),
            "Couldn't add to Phone notes.odt: can't replace the document (is it open somewhere?): "
            "Device or resource busy (os error 16) - the notes are waiting on the PC");
  // The failed batch and every batch after it stay queued, in their original order.
  ASSERT_EQ(state.pending.size(), 2u);
  EXPECT_EQ(state.pending[0].when, "2");
  EXPECT_EQ(state.pending[1].when, "3");
  // Only id 4 was marked. Id 5's batch failed, and id 7 keeps its older mark because batch 3 was
  // never tried.
  EXPECT_EQ(state.inbox[0].added.substr(0, 18), "Phone notes.odt - ");
  EXPECT_EQ(state.inbox[1].added, "");
  EXPECT_EQ(state.inbox[2].added, "Old.docx - Mon 1 Jan, 10:00");
  // The temporary file is removed even though the replace failed.
  EXPECT_FALSE(std::filesystem::exists(dir / "docs" / "Phone notes.brindlewick-new"));

  // The document holds the first batch only; each backup was made before its replace.
  ASSERT_EQ(documents_seen.size(), 2u);
  EXPECT_SAME_BYTES(documents_seen[0], original);
  // The document is exactly what the second, failed call saw: the original plus the first batch.
  EXPECT_SAME_BYTES(read_file(doc), documents_seen[1]);
  auto copies = backups();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_SAME_BYTES(read_file(copies[0]), original);
  // The second backup was taken before the failed replace and holds the first batch's result.
  EXPECT_SAME_BYTES(read_file(copies[1]), documents_seen[1]);
}

TEST_F(AppendTest, TheDocumentKeepsItsPermissionsAndTheTenNewestBackupsStay) {
  auto doc = place("Phone notes.docx", word_package());
  // The rewrite replaces the file with a new one, so the mode must be carried over explicitly.
  std::filesystem::permissions(doc, std::filesystem::perms(0640));
  // Twelve batches, each carrying id 4, give twelve document states and twelve backups.
  for (int i = 0; i < 12; ++i) state.pending.push_back(batch(std::to_string(i), {4}));
  std::vector<std::string> documents_seen;
  Status s = append_to_document(state, [&](const auto& temporary, const auto& document) {
    documents_seen.push_back(read_file(document));
    std::filesystem::rename(temporary, document);
    return Status::success();
  });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(std::filesystem::status(doc).permissions(), std::filesystem::perms(0640));

  // Twelve batches within a second or two: every copy got a name of its own, and the copies
  // of the ten latest states survive the pruning.
  ASSERT_EQ(documents_seen.size(), 12u);
  // Pruning removes the two oldest copies, states 0 and 1. The ten kept must hold states 2 to 11,
  // which only works if every copy got a distinct name within the same second.
  std::multiset<std::string> kept;
  for (const auto& copy : backups()) kept.insert(read_file(copy));
  EXPECT_SAME_BYTES(kept,
                    std::multiset<std::string>(documents_seen.begin() + 2, documents_seen.end()));
}

}  // namespace
}  // namespace bw
