// Checks on rewritten packages shared by the append and office tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "document/zip_package.h"

// Compares (large) byte strings without printing them.
#define EXPECT_SAME_BYTES(a, b) EXPECT_TRUE((a) == (b))

namespace bw::test {

// Every entry of `after` but the text part is the entry of `before` untouched (local record byte
// for byte, central record but for its offset), in the same order; the text part is deflated and
// dated 1980-01-01 00:00:00.
inline void expect_same_package_but(const std::filesystem::path& before_path,
                                    const std::filesystem::path& after_path,
                                    std::string_view text_part) {
  auto before = ZipReader::open(before_path);
  auto after = ZipReader::open(after_path);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->entries().size(), before->entries().size());
  EXPECT_EQ(after->comment(), before->comment());
  for (std::size_t i = 0; i < before->entries().size(); ++i) {
    const ZipEntry& old_entry = before->entries()[i];
    const ZipEntry& new_entry = after->entries()[i];
    SCOPED_TRACE(old_entry.name);
    ASSERT_EQ(new_entry.name, old_entry.name);
    if (new_entry.name == text_part) {
      EXPECT_EQ(new_entry.method, kZipDeflated);
      EXPECT_EQ(new_entry.dos_date, kZipEarliestDate);
      EXPECT_EQ(new_entry.dos_time, kZipEarliestTime);
      continue;
    }
    EXPECT_SAME_BYTES(*after->read_raw(new_entry), *before->read_raw(old_entry));
    EXPECT_EQ(new_entry.central_record,
              *relocate_central_record(old_entry.central_record, new_entry.local_offset));
  }
}

}  // namespace bw::test
