// Test support for the document writer: temporary folders, whole-file helpers and a small ZIP
// builder of its own (independent of the program's writer) that can lay out entries the way
// other tools do: data descriptors with and without signature, ZIP64 fields, extra fields,
// Unix attributes, comments.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace bw::test {

// A fresh, uniquely named folder under the test framework's temporary directory, removed with
// everything in it when the object goes; copying is deleted so that only one object ever removes a
// given folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "bw-document-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX of the buffer in place; if it fails, path_ stays empty,
    // paths built with operator/ come out relative, and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Removal errors are collected here rather than thrown, since a destructor must not throw.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Truncates, so the file holds exactly these bytes afterwards.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names of the entries of a folder.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// One entry as build_zip lays it out; the defaults give a deflated entry whose CRC and sizes sit
// in the local header, with fixed time, date, made-by and external attributes that a raw copy has
// to keep.
struct FixtureEntry {
  std::string name{};
  std::string data{};  // uncompressed
  // 8 makes build_zip deflate the data; any other value stores it unchanged.
  std::uint16_t method = 8;
  bool descriptor = false;           // CRC and sizes follow the data
  bool descriptor_signature = true;  // the optional 0x08074b50 before them
  bool zip64 = false;                // sizes and offset through ZIP64 extra fields
  std::string extra{};               // further extra field bytes (local and central)
  std::uint16_t time = 0x6a3c;       // 13:17:56
  std::uint16_t date = 0x5b8c;       // 2025-12-12
  std::uint16_t made_by = 0x031e;    // Unix, 3.0
  std::uint32_t external = 0x81a40000;
  std::string comment{};
};

// Little-endian writers: put16(b, 0x1234) appends 0x34 then 0x12, and put32 and put64 write their
// low half first in the same way.
inline void put16(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
inline void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}

// Raw Deflate at the strongest level, so a re-deflated copy would differ.
inline std::string deflate_raw(std::string_view data) {
  z_stream z{};
  // Negative window bits give a raw stream without zlib header or trailer, the form ZIP entries
  // hold; level 9 and memory level 9 make its bytes differ from a default deflate of the same
  // data.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so the single Z_FINISH call can finish the stream in one pass.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An archive of `entries`; `zip64_end` adds the ZIP64 end records even when not needed.
inline std::string build_zip(const std::vector<FixtureEntry>& entries,
                             const std::string& archive_comment = "", bool zip64_end = false) {
  std::string out;
  std::string central;
  for (const FixtureEntry& e : entries) {
    std::string body = e.method == 8 ? deflate_raw(e.data) : e.data;
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::uint64_t offset = out.size();
    // Bit 11 marks the name as UTF-8; bit 3 says the CRC and sizes follow the data in a
    // descriptor.
    std::uint16_t flags = e.descriptor ? 0x0808 : 0x0800;

    std::string local_extra;
    // Local ZIP64 block: header id 1, length 16, then uncompressed and compressed size; both are
    // zero when a descriptor carries them.
    if (e.zip64) {
      put16(local_extra, 1);
      put16(local_extra, 16);
      put64(local_extra, e.descriptor ? 0 : e.data.size());
      put64(local_extra, e.descriptor ? 0 : body.size());
    }
    local_extra += e.extra;
    put32(out, 0x04034b50);
    // Version needed to extract: 45 when ZIP64 fields are present, 20 otherwise.
    put16(out, e.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.method);
    put16(out, e.time);
    put16(out, e.date);
    // With a descriptor the local CRC and sizes are zero; with ZIP64 the 32-bit size slots hold
    // all ones and the real sizes are in the extra block.
    put32(out, e.descriptor ? 0 : crc);
    put32(out, e.zip64 ? 0xffffffff : e.descriptor ? 0 : static_cast<std::uint32_t>(body.size()));
    put32(out, e.zip64 ? 0xffffffff : e.descriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out += e.name;
    out += local_extra;
    out += body;
    if (e.descriptor) {
      if (e.descriptor_signature) put32(out, 0x08074b50);
      put32(out, crc);
      // A ZIP64 descriptor carries 8-byte sizes, a plain one 4-byte sizes.
      if (e.zip64) {
        put64(out, body.size());
        put64(out, e.data.size());
      } else {
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
      }
    }

    std::string central_extra;
    if (e.zip64) {
      put16(central_extra, 1);
      // Central ZIP64 block of 24 bytes: uncompressed size, compressed size and local offset, in
      // the order of the three slots that hold all ones below.
      put16(central_extra, 24);
      put64(central_extra, e.data.size());
      put64(central_extra, body.size());
      put64(central_extra, offset);
    }
    central_extra += e.extra;
    put32(central, 0x02014b50);
    put16(central, e.made_by);
    put16(central, e.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, e.method);
    put16(central, e.time);
    put16(central, e.date);
    put32(central, crc);
    put32(central, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(body.size()));
    put32(central, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(central_extra.size()));
    put16(central, static_cast<std::uint32_t>(e.comment.size()));
    // Disk number start and internal attributes are zero.
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external);
    put32(central, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += central_extra;
    central += e.comment;
  }
  // The central directory starts right after the last local record; this offset goes into the end
  // records.
  std::uint64_t cd_offset = out.size();
  out += central;
  if (zip64_end) {
    // ZIP64 end record, then its locator pointing back at it; the size 44 counts the record after
    // its 12 bytes of signature and size field, and the locator names disk 0 and a total of one
    // disk.
    std::uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // With ZIP64 end records the classic end record holds all-ones values, so a reader takes the
  // counts, size and offset from the ZIP64 record.
  put16(out, zip64_end ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64_end ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64_end ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
  put32(out, zip64_end ? 0xffffffff : static_cast<std::uint32_t>(cd_offset));
  put16(out, static_cast<std::uint32_t>(archive_comment.size()));
  out += archive_comment;
  return out;
}

// Bytes that do not compress, as an embedded picture would be.
inline std::string noise(std::size_t size, std::uint32_t seed = 7) {
  std::string out(size, '\0');
  for (char& c : out) {
    // Linear congruential steps, keeping the top byte of each state: the same seed always gives
    // the same bytes, so archives built from them are identical on every run.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

}  // namespace bw::test
