// Feeds arbitrary bytes to the ZIP reader as a document and rewrites what it accepts the way the
// document writer does: the text part added anew from pieces, every other entry copied raw. The
// result must open, hold the same entries in the same order, and every entry must read back as
// it read before (the same bytes, or the same refusal); raw copies keep every byte.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "document/file_io.h"
#include "document/zip_package.h"

namespace {

bw::UniqueFd memory_file() {
  return bw::UniqueFd(::memfd_create("zip", MFD_CLOEXEC));
}

// Names the broken promise before aborting, so a finding says what it broke.
#define CHECK(condition)                                     \
  do {                                                       \
    if (!(condition)) {                                      \
      std::fprintf(stderr, "zip_rewrite: %s\n", #condition); \
      std::abort();                                          \
    }                                                        \
  } while (false)

// Both reads gave the same bytes, or both failed with the same text.
bool same(const bw::Result<std::string>& before, const bw::Result<std::string>& after) {
  if (before.ok() != after.ok()) return false;
  return before.ok() ? *before == *after : before.error() == after.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bw::UniqueFd in = memory_file();
  CHECK(in.valid());
  CHECK(bw::write_all_at(in.get(), std::string_view(reinterpret_cast<const char*>(data), size), 0)
            .ok());
  auto reader = bw::ZipReader::open(std::move(in));
  if (!reader) return 0;
  const std::vector<bw::ZipEntry>& entries = reader->entries();

  // The text part: the first entry that reads, as the writer takes its part.
  std::vector<bw::Result<std::string>> before;
  std::size_t part = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    before.push_back(reader->read(entries[i]));
    if (part == entries.size() && before.back().ok()) part = i;
  }

  bw::UniqueFd out = memory_file();
  CHECK(out.valid());
  bw::ZipWriter writer(out.get());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == part) {
      // Cut where the input says, so the pieces fall anywhere, empty ones included.
      std::string_view text = *before[i];
      std::size_t cut1 = size > 0 ? data[0] % (text.size() + 1) : 0;
      std::size_t cut2 = size > 1 ? cut1 + data[1] % (text.size() - cut1 + 1) : cut1;
      const std::string_view pieces[] = {text.substr(0, cut1), text.substr(cut1, cut2 - cut1),
                                         text.substr(cut2)};
      std::uint16_t method = size > 2 && data[2] % 2 ? bw::kZipStored : bw::kZipDeflated;
      CHECK(writer.add(entries[i].name, pieces, method).ok());
    } else {
      CHECK(writer.copy_raw(*reader, entries[i]).ok());
    }
  }
  CHECK(writer.finish(reader->comment()).ok());

  auto again = bw::ZipReader::open(std::move(out));
  CHECK(again.ok());
  const std::vector<bw::ZipEntry>& after = again->entries();
  CHECK(after.size() == entries.size());
  CHECK(again->comment() == reader->comment());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    CHECK(after[i].name == entries[i].name);
    CHECK(same(before[i], again->read(after[i])));
    if (i != part) CHECK(same(reader->read_raw(entries[i]), again->read_raw(after[i])));
  }
  return 0;
}
