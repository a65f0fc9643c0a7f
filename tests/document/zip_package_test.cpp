/*
 * Tests ZipReader, ZipWriter, read_zip_entry and relocate_central_record against archives built by
 * the fixture's own ZIP builder. layouts() gives five archive shapes; each is read back, rewritten
 * through rewrite() with raw copies of every entry but content.xml, and the result compared with
 * the original byte for byte and, when python3 is present, checked by Python's zipfile. Further
 * tests cover more entries than a 16-bit count holds, a name holding locator-like bytes, damaged
 * archives and unreadable entries with their exact messages, and moving a central record's offset
 * above four GiB.
 */
#include "document/zip_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "document/zip_fixture.h"

namespace bw {
namespace {

using test::build_zip;
using test::FixtureEntry;
using test::read_file;
using test::TempDir;
using test::write_file;

// One archive shape: its entries, the archive comment, and whether build_zip adds ZIP64 end
// records.
struct Layout {
  const char* label;
  std::vector<FixtureEntry> entries;
  std::string comment{};
  bool zip64_end = false;
};

std::vector<Layout> layouts() {
  // Stored and with made-by and external attributes set apart from the fixture defaults, so a raw
  // copy that rebuilt these fields would show up.
  FixtureEntry stored_first{.name = "mimetype",
                            .data = "application/vnd.oasis.opendocument.text",
                            .method = 0,
                            .made_by = 0x0014,
                            .external = 0};
  FixtureEntry text{.name = "content.xml", .data = "<office:text>hello</office:text>"};
  // 70000 bytes of noise, stored, so its size and every local offset after it exceed 65535.
  FixtureEntry picture{.name = "Pictures/p.png", .data = test::noise(70000), .method = 0};
  FixtureEntry described = text;
  described.name = "styles.xml";
  described.descriptor = true;
  FixtureEntry bare_descriptor = described;
  bare_descriptor.name = "meta.xml";
  // A descriptor without its optional signature, so a reader has to take the CRC and sizes from
  // the first bytes after the data.
  bare_descriptor.descriptor_signature = false;
  FixtureEntry wide = picture;
  wide.name = "Pictures/wide.png";
  wide.zip64 = true;
  FixtureEntry wide_described = described;
  wide_described.name = "settings.xml";
  wide_described.zip64 = true;
  FixtureEntry with_extra = text;
  with_extra.name = "docProps/app.xml";
  with_extra.extra = std::string("\x55\x54\x05\x00\x03\x10\x20\x30\x40", 9);  // a Unix time block
  with_extra.comment = "entry comment";
  FixtureEntry empty{.name = "empty/", .data = "", .method = 0};
  FixtureEntry non_ascii{.name = "Pictures/caf\xC3\xA9.png", .data = "x"};

  // Each layout puts content.xml after at least one other entry, so the rewritten entry moves the
  // offsets of the entries after it or sits behind raw copies.
  return {
      {"plain", {stored_first, text, picture}},
      {"data descriptors", {stored_first, described, bare_descriptor, text}},
      {"zip64 fields", {wide, wide_described, text}},
      {"zip64 end records", {stored_first, text, picture}, "", true},
      {"comments and extra fields", {with_extra, empty, non_ascii, text}, "archive comment"},
  };
}

TEST(ZipReader, ReadsLayoutsOfOtherTools) {
  TempDir dir;
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.label);
    write_file(dir / "in.zip", build_zip(layout.entries, layout.comment, layout.zip64_end));
    auto reader = ZipReader::open(dir / "in.zip");
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_EQ(reader->entries().size(), layout.entries.size());
    EXPECT_EQ(reader->comment(), layout.comment);
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
      const ZipEntry& entry = reader->entries()[i];
      EXPECT_EQ(entry.name, layout.entries[i].name);
      auto data = reader->read(entry);
      ASSERT_TRUE(data.ok()) << data.error();
      EXPECT_EQ(*data, layout.entries[i].data);
    }
  }
}

// Copies every entry raw but "content.xml", which gets new bytes.
void rewrite(const ZipReader& reader, const std::filesystem::path& to, std::string_view text) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ZipWriter writer(out.get());
  for (const ZipEntry& entry : reader.entries()) {
    // content.xml gets new bytes through add; every other entry goes through copy_raw, which the
    // raw copy test checks keeps each local record byte for byte.
    Status s = entry.name == "content.xml" ? writer.add(entry.name, text, kZipDeflated)
                                           : writer.copy_raw(reader, entry);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  // The archive comment of the input is carried over.
  Status s = writer.finish(reader.comment());
  ASSERT_TRUE(s.ok()) << s.error();
}

TEST(ZipWriter, RawCopiesKeepEveryByteAndOrder) {
  TempDir dir;
  const std::string text = "<office:text>new</office:text>";
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.label);
    write_file(dir / "in.zip", build_zip(layout.entries, layout.comment, layout.zip64_end));
    auto before = ZipReader::open(dir / "in.zip");
    ASSERT_TRUE(before.ok()) << before.error();
    rewrite(*before, dir / "out.zip", text);
    auto after = ZipReader::open(dir / "out.zip");
    ASSERT_TRUE(after.ok()) << after.error();
    ASSERT_EQ(after->entries().size(), before->entries().size());
    EXPECT_EQ(after->comment(), layout.comment);

    for (std::size_t i = 0; i < before->entries().size(); ++i) {
      const ZipEntry& old_entry = before->entries()[i];
      const ZipEntry& new_entry = after->entries()[i];
      SCOPED_TRACE(old_entry.name);
      ASSERT_EQ(new_entry.name, old_entry.name);
      // The newly added entry gets the earliest DOS date and time and zero external attributes
      // whatever the original had.
      if (old_entry.name == "content.xml") {
        EXPECT_EQ(new_entry.method, kZipDeflated);
        EXPECT_EQ(new_entry.dos_date, kZipEarliestDate);
        EXPECT_EQ(new_entry.dos_time, kZipEarliestTime);
        EXPECT_EQ(new_entry.external_attributes, 0u);
        EXPECT_EQ(*after->read(new_entry), text);
        continue;
      }
      // The local record (header, compressed bytes, descriptor) is the same byte for byte, and
      // the central record differs at most in where it points.
      EXPECT_EQ(*after->read_raw(new_entry), *before->read_raw(old_entry));
      // Relocating the old central record to the new local offset must reproduce the new record
      // exactly, so the two can differ only in where they point.
      EXPECT_EQ(new_entry.central_record,
                *relocate_central_record(old_entry.central_record, new_entry.local_offset));
      // The decompressed contents are compared too, so the copied data stays readable through the
      // new central records.
      EXPECT_EQ(*after->read(new_entry), *before->read(old_entry));
    }
  }
}

// An independent reader: Python's zipfile checks every CRC of the written archives.
void expect_python_accepts(const std::vector<std::filesystem::path>& zips) {
  // The script exits nonzero if testzip reports a bad entry in any archive; each path is appended
  // in single quotes.
  std::string command =
      "python3 -c \"import sys, zipfile; sys.exit(any(zipfile.ZipFile(p).testzip() is not None "
      "for p in sys.argv[1:]))\"";
  for (const auto& zip : zips) command += " '" + zip.string() + "'";
  int status = std::system(command.c_str());
  // The shell returns 127 when the command cannot be found, so a missing python3 skips the test
  // instead of failing it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(status, 0);
}

TEST(ZipWriter, WritesArchivesAnotherReaderAccepts) {
  TempDir dir;
  std::vector<std::filesystem::path> written;
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.label);
    write_file(dir / "in.zip", build_zip(layout.entries, layout.comment, layout.zip64_end));
    auto before = ZipReader::open(dir / "in.zip");
    ASSERT_TRUE(before.ok());
    // Each rewritten archive keeps its own name so one Python run checks them all.
    written.push_back(dir / (std::to_string(written.size()) + ".zip"));
    rewrite(*before, written.back(), "<x/>");
  }
  expect_python_accepts(written);
}

TEST(ZipWriter, MoreEntriesThanTheShortCountHoldsUseZip64EndRecords) {
  TempDir dir;
  // 70000 is more than the 65535 a classic end record's 16-bit count can hold.
  const std::size_t count = 70000;
  {
    // The inner scope ends the writer and its descriptor before the archive is reopened for
    // reading.
    UniqueFd out(::open((dir / "many.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ZipWriter writer(out.get());
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(writer.add("f" + std::to_string(i), std::to_string(i), kZipStored).ok());
    }
    ASSERT_TRUE(writer.finish().ok());
  }
  auto reader = ZipReader::open(dir / "many.zip");
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader->entries().size(), count);
  // The last entry holds the text of its own index, here "69999".
  EXPECT_EQ(*reader->read(reader->entries().back()), std::to_string(count - 1));
  expect_python_accepts({dir / "many.zip"});
}

// Found by the zip_rewrite fuzz target: a name whose bytes end in what looks like a ZIP64 locator
// right in front of the end record made the archive we wrote unreadable to ourselves.
TEST(ZipReader, ALocatorSignatureInsideTheLastNameIsJustBytes) {
  TempDir dir;
  // 'P' of "PK\x06\x07" lands 20 bytes in front of the end record, where a locator would start.
  const std::string name = std::string("MPK\x06\x07", 5) + "ETA-INF/manifest";
  // Both empty and non-empty data are written for the odd name, giving two different archives
  // around the same last name.
  for (const std::string& data : {std::string(""), std::string("<manifest/>")}) {
    SCOPED_TRACE(data);
    {
      UniqueFd out(::open((dir / "odd.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      ZipWriter writer(out.get());
      ASSERT_TRUE(writer.add("content.xml", "<a/>", kZipDeflated).ok());
      ASSERT_TRUE(writer.add(name, data, kZipDeflated).ok());
      ASSERT_TRUE(writer.finish().ok());
    }
    auto reader = ZipReader::open(dir / "odd.zip");
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_EQ(reader->entries().size(), 2u);
    EXPECT_EQ(reader->entries()[1].name, name);
    EXPECT_EQ(*reader->read(reader->entries()[1]), data);
  }
  // Python's zipfile takes such bytes for a locator too, so it is no judge here.
}

TEST(ZipReader, DamagedArchivesFailWithTheirKind) {
  // One deflated entry without a descriptor and no archive comment, so the end record is the last
  // 22 bytes.
  const std::string good = build_zip({{.name = "content.xml", .data = "<a/>"}});
  std::string bad_local = good;
  bad_local[0] = 'X';
  // Dropping the last 30 bytes removes the 22-byte end record and the tail of the central record.
  std::string cut = good.substr(0, good.size() - 30);
  std::string outside = good;
  // The directory offset fills the four bytes before the 2-byte comment length, so size - 3 is its
  // highest byte and 0x7f there makes the offset at least 0x7f000000.
  outside[good.size() - 3] = '\x7f';  // central directory offset far past the end

  FixtureEntry described{.name = "a.xml", .data = "<a/>", .descriptor = true};
  std::string bad_descriptor = build_zip({described});
  // The descriptor starts after the 30-byte local header, the 5-byte name and the deflated data; 4
  // more bytes skip its signature to reach the CRC.
  bad_descriptor[30 + 5 + test::deflate_raw("<a/>").size() + 4] ^= 1;  // its CRC

  struct Case {
    const char* label;
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"a text file", "just some notes\n", "invalid Zip archive: "},
      {"an empty file", "", "invalid Zip archive: "},
      {"cut short", cut, "invalid Zip archive: "},
      {"directory outside the file", outside, "invalid Zip archive: "},
      {"broken local header", bad_local, "invalid Zip archive: "},
      {"descriptor disagrees", bad_descriptor, "invalid Zip archive: "},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir / "bad.zip", c.bytes);
    auto reader = ZipReader::open(dir / "bad.zip");
    ASSERT_FALSE(reader.ok());
    EXPECT_TRUE(reader.error().starts_with(c.prefix)) << reader.error();
  }
  auto missing = ZipReader::open(dir / "nothing-here.zip");
  ASSERT_FALSE(missing.ok());
  // A missing file is reported as an i/o error with the system's message, not as an invalid
  // archive.
  EXPECT_EQ(missing.error(), "i/o error: No such file or directory (os error 2)");
}

TEST(ZipReader, EntriesThatCannotBeReadSayWhy) {
  const std::string text = "<office:text>hello</office:text>";
  FixtureEntry stored{.name = "content.xml", .data = text, .method = 0};
  std::string flipped = build_zip({stored});
  // Stored data starts after the 30-byte local header and the 11-byte name "content.xml"; one bit
  // of its first byte is flipped, so only the CRC check can notice.
  flipped[30 + 11] ^= 0x20;  // one byte of the stored data

  FixtureEntry deflated{.name = "content.xml", .data = text};
  std::string garbled = build_zip({deflated});
  // Six 0xff bytes over the start of the deflate stream make it undecodable.
  for (std::size_t i = 0; i < 6; ++i) garbled[30 + 11 + i] = '\xff';

  // A claimed size no deflate stream of this length can reach: refused before allocating it.
  std::string liar = build_zip({deflated});
  // The uncompressed size sits at bytes 24 to 27 of the central record; 0x10 in byte 26 makes it
  // at least 0x100000.
  liar[liar.find("PK\x01\x02") + 26] = '\x10';  // about 1 MB

  FixtureEntry bzip2 = stored;
  bzip2.method = 12;
  std::string encrypted = build_zip({stored});
  // Bit 0 of the flags marks encryption; the local flags are at byte 6, and the central flags 8
  // bytes into the central record, which starts after the local header, the name and the stored
  // text.
  encrypted[6] |= 1;                          // local flags
  encrypted[30 + 11 + text.size() + 8] |= 1;  // central flags

  struct Case {
    const char* label;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"checksum", flipped, "invalid Zip archive: checksum does not match"},
      {"deflate stream", garbled, "invalid Zip archive: corrupt deflate stream"},
      {"size", liar, "invalid Zip archive: entry size does not match"},
      {"method", build_zip({bzip2}), "unsupported Zip archive: compression method not supported"},
      {"encrypted", encrypted, "unsupported Zip archive: encrypted files are not supported"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir / "in.zip", c.bytes);
    auto data = read_zip_entry(dir / "in.zip", "content.xml");
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error(), c.error);
  }
  write_file(dir / "in.zip", build_zip({stored}));
  // Names are matched exactly, so a difference in case finds no entry.
  EXPECT_EQ(read_zip_entry(dir / "in.zip", "Content.xml").error(),
            "specified file not found in archive");
}

// Reads `width` bytes at `at` as a little-endian number, starting from the last byte: bytes 4D 00
// give 77.
std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(RelocateCentralRecord, OffsetsBeyondFourGibibytesMoveIntoZip64Field) {
  const std::uint64_t far = 0x123456789ull;
  // The 4-byte extra block has id 0x000a and length 0; relocation must keep it behind any ZIP64
  // block it adds.
  FixtureEntry plain{.name = "a.png", .data = "abc", .method = 0};
  plain.extra = std::string("\x0a\x00\x00\x00", 4);
  FixtureEntry wide = plain;
  wide.zip64 = true;
  wide.extra.clear();
  TempDir dir;
  write_file(dir / "in.zip", build_zip({plain, wide}));
  auto reader = ZipReader::open(dir / "in.zip");
  ASSERT_TRUE(reader.ok()) << reader.error();

  // A small offset only changes the 32-bit slot.
  std::string record = reader->entries()[0].central_record;
  // 77 fits the 32-bit local offset slot at byte 42 of the central record, so the record keeps its
  // size.
  auto near = relocate_central_record(record, 77);
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(le(*near, 42, 4), 77u);
  EXPECT_EQ(near->size(), record.size());

  // A far offset: the slot says "see ZIP64" and a ZIP64 block with the offset leads the extra
  // field, the block that was there stays after it.
  auto moved = relocate_central_record(record, far);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(le(*moved, 42, 4), 0xffffffffu);
  // The extra field starts after the 46-byte fixed central header and the 5-byte name "a.png".
  std::size_t extra_at = 46 + 5;
  // The extra length grows from 4 to 16: a 4-byte block header and an 8-byte offset in front of
  // the existing 4 bytes.
  EXPECT_EQ(le(*moved, 30, 2), 12u + 4u);
  EXPECT_EQ(le(*moved, extra_at, 2), 1u);
  EXPECT_EQ(le(*moved, extra_at + 2, 2), 8u);
  EXPECT_EQ(le(*moved, extra_at + 4, 8), far);
  EXPECT_EQ(moved->substr(extra_at + 12, 4), std::string("\x0a\x00\x00\x00", 4));
  // The version needed, at byte 6, must be raised to at least 45 once a ZIP64 block is present.
  EXPECT_GE(le(*moved, 6, 2), 45u);

  // An entry that already keeps its offset in ZIP64 has it updated in place.
  std::string wide_record = reader->entries()[1].central_record;
  auto updated = relocate_central_record(wide_record, far);
  ASSERT_TRUE(updated.ok());
  ASSERT_EQ(updated->size(), wide_record.size());
  // In the existing ZIP64 block the offset follows the 4-byte block header and the two 8-byte
  // sizes.
  EXPECT_EQ(le(*updated, 46 + 5 + 4 + 16, 8), far);
}

}  // namespace
}  // namespace bw
