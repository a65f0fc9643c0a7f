// A ZIP container of our own, made for rewriting a package with one entry replaced. Other entries
// are copied as their raw bytes: local header, compressed data and data descriptor unchanged, so
// names, methods, CRCs, sizes, times, flags and extra fields all stay as they were. Reads ZIP64
// archives and entries with data descriptors, and writes ZIP64 records when offsets or counts need
// them. One disk only; no encryption.
//
// Error texts: "i/o error: {}", "invalid Zip archive: {}", "unsupported Zip archive: {}",
// "specified file not found in archive".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "document/file_io.h"

namespace bw {

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;
// 1980-01-01 00:00:00, the earliest time an entry can carry.
inline constexpr std::uint16_t kZipEarliestDate = (1 << 5) | 1;
inline constexpr std::uint16_t kZipEarliestTime = 0;

inline constexpr std::string_view kZipEntryNotFound = "specified file not found in archive";

// One entry as the central directory describes it, with where its bytes lie in the file.
struct ZipEntry {
  std::string name;  // the stored bytes
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::string extra;               // central directory extra field, as stored
  std::uint64_t local_offset = 0;  // local header
  std::uint64_t data_offset = 0;   // compressed data
  std::uint64_t record_end = 0;    // after the data and its data descriptor, if any
  std::string central_record;      // the whole central directory record, as stored
};

class ZipReader {
 public:
  // Reads the central directory of the archive in `file` and checks every local header.
  static Result<ZipReader> open(UniqueFd file);
  // The same on a path; a file that cannot be opened fails as "i/o error: {}".
  static Result<ZipReader> open(const std::filesystem::path& path);

  // In central directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The entry of exactly this name (bytes and case), or null.
  const ZipEntry* find(std::string_view name) const;
  // The uncompressed bytes of an entry, their size and CRC checked. Stored and Deflate only.
  Result<std::string> read(const ZipEntry& entry) const;
  // The raw bytes of an entry's local record: header, compressed data, data descriptor.
  Result<std::string> read_raw(const ZipEntry& entry) const;
  // The archive comment.
  const std::string& comment() const { return comment_; }
  int fd() const { return file_.get(); }

 private:
  explicit ZipReader(UniqueFd file) : file_(std::move(file)) {}
  Status load();

  UniqueFd file_;
  std::uint64_t size_ = 0;
  std::vector<ZipEntry> entries_;
  std::string comment_;
};

// Writes an archive from the start of an empty, writable file. Nothing is flushed to the disk;
// the caller syncs the file when it needs it durable.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd) {}

  // Copies an entry of `from` unchanged; only its offset in the central record changes. The copy
  // may be deferred to join its neighbours, so `from` stays open until finish().
  Status copy_raw(const ZipReader& from, const ZipEntry& entry);
  // A new entry dated 1980-01-01 00:00:00, without permissions. Deflate uses zlib's default
  // level. A failure to write the entry's data gives the system's error text alone.
  Status add(std::string_view name, std::string_view data, std::uint16_t method);
  // The same with the data given as pieces in order. The data is deflated (or copied) to the
  // file as it goes: nothing the size of the entry is held besides the pieces.
  Status add(std::string_view name, std::span<const std::string_view> pieces, std::uint16_t method);
  // Writes the central directory and its end records, with the archive comment.
  Status finish(std::string_view comment = {});

 private:
  Status flush_buffer();
  Status flush_pending_copy();
  Status write(std::string_view bytes);
  // Deflates the pieces into the file at `at`; the number of bytes written.
  Result<std::uint64_t> deflate_to_file(std::span<const std::string_view> pieces, std::uint64_t at);

  int fd_;
  std::uint64_t offset_ = 0;  // where the next byte goes
  std::string buffer_;        // bytes not yet written, starting at offset_
  // A raw copy not yet made, so neighbouring entries go in one kernel copy.
  int copy_fd_ = -1;
  std::uint64_t copy_from_ = 0;
  std::uint64_t copy_length_ = 0;
  std::vector<std::string> central_;
};

// Reads one entry of the archive at `path` whole: a convenience for checks and tests.
Result<std::string> read_zip_entry(const std::filesystem::path& path, std::string_view name);

// The central directory record `record` pointing at `local_offset`; a ZIP64 extra field is added
// or updated when the offset needs 64 bits. Used by ZipWriter::copy_raw.
Result<std::string> relocate_central_record(std::string_view record, std::uint64_t local_offset);

}  // namespace bw
