/*
 * Reads and writes Zip archives, including ZIP64 sizes and offsets. ZipReader::open stats the
 * file, finds the end record in its tail and follows it to the ZIP64 records when its fields are
 * saturated. It then walks the central directory, checking each local header and any data
 * descriptor, and keeps one ZipEntry per record. ZipReader::read copies or inflates an entry and
 * checks its size and CRC, while read_raw and relocate_central_record let ZipWriter::copy_raw
 * carry an entry over byte for byte. ZipWriter keeps a file offset, a byte buffer and one pending
 * copy range, always flushing the copy before buffered bytes so file order matches call order. It
 * collects central records, which finish writes after all data together with the end records.
 */
#include "document/zip_package.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

namespace bw {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
// A field holding all ones means its real value lives in a ZIP64 record or extra block.
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;

// Bits of the general purpose flag field in local and central headers.
constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;

// The text part is held in memory whole; nothing this large is a real document.
constexpr std::uint64_t kMaxReadSize = 1ull << 30;
constexpr std::size_t kWriteBufferSize = 1 << 20;
// What moves through zlib and the file at a time.
constexpr std::size_t kChunkSize = 64 << 10;
constexpr std::size_t kDeflateOutSize = 256 << 10;

Failure invalid(std::string_view why) {
  return fail("invalid Zip archive: " + std::string(why));
}
Failure unsupported(std::string_view why) {
  return fail("unsupported Zip archive: " + std::string(why));
}
Failure io_error(std::string_view why) {
  return fail("i/o error: " + std::string(why));
}

// Little-endian reads with no bounds check: callers must make sure the bytes at `at` exist.
std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2))
                                                        << 16;
}
std::uint64_t get64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4))
                                                        << 32;
}
void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v & 0xffff));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v & kMax32));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
// Overwrites bytes in place, so b must already be at least at + 4 long.
void set32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void set64(std::string& b, std::size_t at, std::uint64_t v) {
  set32(b, at, static_cast<std::uint32_t>(v & kMax32));
  set32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Reads exactly `length` bytes at `offset`. Goes through a small buffer, so the result is never
// zero-filled first.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out;
  out.reserve(length);
  // The scratch buffer is never larger than needed; for a length of zero the loop does not run and
  // the result is empty.
  auto chunk = std::make_unique_for_overwrite<char[]>(std::min(length, kChunkSize));
  while (out.size() < length) {
    std::size_t want = std::min(length - out.size(), kChunkSize);
    // pread reads at an absolute offset without moving the file position, so readers sharing the
    // descriptor do not disturb each other. An interrupted call is simply retried.
    ssize_t n = ::pread(fd, chunk.get(), want, static_cast<off_t>(offset + out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(os_error_text(errno));
    }
    // A read of zero bytes means the file ended before `length` bytes were found.
    if (n == 0) return invalid("unexpected end of file");
    out.append(chunk.get(), static_cast<std::size_t>(n));
  }
  return out;
}

// Where a block of the extra field starts (its 4-byte header) and how long its data is.
struct ExtraBlock {
  std::size_t at = 0;
  std::uint16_t size = 0;
};

// Finds the block `id` in an extra field; null when absent or when the field is not well formed.
std::optional<ExtraBlock> find_extra(std::string_view extra, std::uint16_t id) {
  std::size_t at = 0;
  // Each block is a 2-byte id, a 2-byte data size, then the data. The walk stops at the first
  // block whose stated size runs past the field, even if the wanted id would come later.
  while (at + 4 <= extra.size()) {
    std::uint16_t block_id = get16(extra, at);
    std::uint16_t size = get16(extra, at + 2);
    if (at + 4 + size > extra.size()) return std::nullopt;
    if (block_id == id) return ExtraBlock{at, size};
    at += 4 + size;
  }
  return std::nullopt;
}

// The 64-bit values of a central record: each 32-bit (or 16-bit disk) slot that is all ones is
// taken from the ZIP64 extra block, in the order the format gives them.
struct Zip64Values {
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  std::uint64_t offset = 0;
  std::uint32_t disk = 0;
  // Where each value sits inside the record, when it comes from the extra block.
  std::optional<std::size_t> offset_at;
};

Result<Zip64Values> central_values(std::string_view record) {
  Zip64Values v;
  v.compressed = get32(record, 20);
  v.uncompressed = get32(record, 24);
  v.disk = get16(record, 34);
  v.offset = get32(record, 42);
  // Only the slots that are all ones are present in the ZIP64 block, which is why each need_ flag
  // is recorded.
  bool need_uncompressed = v.uncompressed == kMax32;
  bool need_compressed = v.compressed == kMax32;
  bool need_offset = v.offset == kMax32;
  bool need_disk = v.disk == kMax16;
  if (!need_uncompressed && !need_compressed && !need_offset && !need_disk) return v;

  // The extra field follows the 46 fixed bytes and the name (length at 28), and its length is at
  // 30. The caller sized `record` from these same lengths, so the substr stays inside it.
  std::size_t extra_at = kCentralHeaderSize + get16(record, 28);
  std::string_view extra = record.substr(extra_at, get16(record, 30));
  auto block = find_extra(extra, kZip64ExtraId);
  if (!block) return invalid("missing ZIP64 extra field");
  std::size_t at = extra_at + block->at + 4;
  std::size_t end = at + block->size;
  // Takes the next 8 bytes only when they lie inside the block, so a short block reports an error
  // instead of reading the next block.
  auto take64 = [&](std::uint64_t& value) {
    if (at + 8 > end) return false;
    value = get64(record, at);
    at += 8;
    return true;
  };
  // The fixed order is uncompressed, compressed, offset, disk. For example, when only the offset
  // slot is all ones, the block holds just 8 bytes and the offset is at its start.
  if (need_uncompressed && !take64(v.uncompressed)) return invalid("short ZIP64 extra field");
  if (need_compressed && !take64(v.compressed)) return invalid("short ZIP64 extra field");
  if (need_offset) {
    // Remembered so relocate_central_record can overwrite the offset in place without rebuilding
    // the block.
    v.offset_at = at;
    if (!take64(v.offset)) return invalid("short ZIP64 extra field");
  }
  if (need_disk) {
    if (at + 4 > end) return invalid("short ZIP64 extra field");
    // The disk number is 4 bytes in the block, unlike the 2-byte slot in the fixed header.
    v.disk = get32(record, at);
  }
  return v;
}

// How long the data descriptor after an entry's data is: with or without its signature, with
// 4- or 8-byte sizes. The one whose values agree with the central record wins.
Result<std::uint64_t> descriptor_length(int fd, const ZipEntry& entry, std::uint64_t data_end,
                                        std::uint64_t limit) {
  // The limit is the start of the central directory, so near it fewer than 24 bytes may be read
  // and the longer layouts are skipped.
  std::uint64_t available = limit > data_end ? limit - data_end : 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(available, 24));
  auto bytes = read_at(fd, data_end, want);
  if (!bytes) return Failure{bytes.error()};
  std::string_view d = *bytes;
  // The layouts are tried in this order: signature with 4-byte sizes (16 bytes), signature with
  // 8-byte sizes (24), then no signature with 4-byte (12) or 8-byte (20). The signed forms are
  // tried only when the first 4 bytes are the signature.
  for (std::size_t sig : {4, 0}) {
    if (sig == 4 && (d.size() < 4 || get32(d, 0) != kDescriptorSig)) continue;
    for (std::size_t width : {4, 8}) {
      std::size_t length = sig + 4 + 2 * width;
      if (d.size() < length) continue;
      std::uint32_t crc = get32(d, sig);
      std::uint64_t compressed = width == 4 ? get32(d, sig + 4) : get64(d, sig + 4);
      std::uint64_t uncompressed =
          width == 4 ? get32(d, sig + 4 + width) : get64(d, sig + 4 + width);
      if (crc == entry.crc32 && compressed == entry.compressed_size &&
          uncompressed == entry.uncompressed_size) {
        return static_cast<std::uint64_t>(length);
      }
    }
  }
  return invalid("data descriptor does not match the central directory");
}

}  // namespace

Result<ZipReader> ZipReader::open(UniqueFd file) {
  ZipReader reader(std::move(file));
  Status loaded = reader.load();
  if (!loaded) return Failure{loaded.error()};
  return reader;
}

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return io_error(fd.error());
  return open(std::move(*fd));
}

Status ZipReader::load() {
  struct stat info;
  if (::fstat(file_.get(), &info) != 0) return io_error(os_error_text(errno));
  // Every bound checked below is measured against this size taken at open.
  size_ = static_cast<std::uint64_t>(info.st_size);
  if (size_ < kEndSize) return invalid("could not find central directory end");

  // The end record sits in the last 22 bytes plus at most 65535 bytes of comment.
  std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size_, kEndSize + 0xffff));
  std::uint64_t tail_start = size_ - tail_size;
  auto tail = read_at(file_.get(), tail_start, tail_size);
  if (!tail) return Failure{tail.error()};
  std::string_view t = *tail;
  std::optional<std::size_t> end_at;
  // The scan runs backwards from the last position where 22 bytes still fit, down through 0, so
  // the record nearest the file's end is met first.
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (get32(t, i) != kEndSig) continue;
    std::size_t comment_length = get16(t, i + 20);
    // An exact fit means the record plus its comment ends the file, and it is taken at once.
    if (i + kEndSize + comment_length == tail_size) {
      end_at = i;
      break;
    }
    // Tolerate bytes after the comment, but prefer an exact fit further back.
    if (!end_at && i + kEndSize + comment_length <= tail_size) end_at = i;
  }
  if (!end_at) return invalid("could not find central directory end");
  std::string_view end = t.substr(*end_at, kEndSize);
  // The comment is copied out because `t` dies when load returns.
  comment_ = std::string(t.substr(*end_at + kEndSize, get16(end, 20)));
  std::uint64_t end_offset = tail_start + *end_at;

  std::uint64_t disk = get16(end, 4);
  std::uint64_t cd_disk = get16(end, 6);
  std::uint64_t count_here = get16(end, 8);
  std::uint64_t count = get16(end, 10);
  std::uint64_t cd_size = get32(end, 12);
  std::uint64_t cd_offset = get32(end, 16);
  // The directory must end before this point: the end record, or the ZIP64 end record once one is
  // found.
  std::uint64_t cd_limit = end_offset;

  // The ZIP64 records count only when the end record sends the reader there. Otherwise a
  // locator's signature just in front of the end record is a chance run of bytes (the end of
  // the last central record's name, say) once nothing lies between the directory and the end
  // record, as in every archive we write.
  bool needs_zip64 = disk == kMax16 || cd_disk == kMax16 || count_here == kMax16 ||
                     count == kMax16 || cd_size == kMax32 || cd_offset == kMax32;
  if (needs_zip64 && end_offset >= kZip64LocatorSize) {
    auto locator = read_at(file_.get(), end_offset - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return Failure{locator.error()};
    // Without the locator signature, the values read from the end record stand as they are.
    if (get32(*locator, 0) == kZip64LocatorSig) {
      std::uint64_t at = get64(*locator, 8);
      // The locator holds the disk number of the ZIP64 end record at 4 and the total number of
      // disks at 16.
      if (get32(*locator, 4) != 0 || get32(*locator, 16) > 1) {
        return unsupported("multi-disk archives are not supported");
      }
      // The ZIP64 end record must fit wholly in front of the locator. The test is written with
      // subtractions so no sum can wrap.
      if (at > end_offset - kZip64LocatorSize ||
          end_offset - kZip64LocatorSize - at < kZip64EndSize) {
        return invalid("bad ZIP64 end of central directory locator");
      }
      auto record = read_at(file_.get(), at, kZip64EndSize);
      if (!record) return Failure{record.error()};
      std::string_view r = *record;
      if (get32(r, 0) != kZip64EndSig) return invalid("bad ZIP64 end of central directory");
      disk = get32(r, 16);
      cd_disk = get32(r, 20);
      count_here = get64(r, 24);
      count = get64(r, 32);
      cd_size = get64(r, 40);
      cd_offset = get64(r, 48);
      cd_limit = at;
    }
  }
  // When the entries on this disk differ from the total, the directory spans several disks.
  if (disk != 0 || cd_disk != 0 || count_here != count) {
    return unsupported("multi-disk archives are not supported");
  }
  // The check is written as a subtraction so a huge cd_offset plus cd_size cannot wrap past the
  // limit.
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset) {
    return invalid("central directory lies outside the file");
  }
  // Every record takes at least 46 bytes, which bounds count before it sizes the reserve below.
  if (count > cd_size / kCentralHeaderSize)
    return invalid("too many entries for the central directory");

  // cd_size is within the file by the check above, so the read never asks for more than the file
  // holds.
  auto directory = read_at(file_.get(), cd_offset, static_cast<std::size_t>(cd_size));
  if (!directory) return Failure{directory.error()};
  std::string_view cd = *directory;
  entries_.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kCentralHeaderSize > cd.size() || get32(cd, at) != kCentralSig) {
      return invalid("bad central directory record");
    }
    // The record length is 46 plus the name, extra and comment lengths stored at 28, 30 and 32.
    std::size_t length =
        kCentralHeaderSize + get16(cd, at + 28) + get16(cd, at + 30) + get16(cd, at + 32);
    if (at + length > cd.size()) return invalid("bad central directory record");
    std::string_view record = cd.substr(at, length);
    auto values = central_values(record);
    if (!values) return Failure{values.error()};
    if (values->disk != 0) return unsupported("multi-disk archives are not supported");

    ZipEntry e;
    e.version_made_by = get16(record, 4);
    e.flags = get16(record, 8);
    e.method = get16(record, 10);
    e.dos_time = get16(record, 12);
    e.dos_date = get16(record, 14);
    e.crc32 = get32(record, 16);
    e.compressed_size = values->compressed;
    e.uncompressed_size = values->uncompressed;
    e.external_attributes = get32(record, 38);
    e.name = std::string(record.substr(kCentralHeaderSize, get16(record, 28)));
    e.extra = std::string(record.substr(kCentralHeaderSize + e.name.size(), get16(record, 30)));
    e.local_offset = values->offset;
    e.central_record = std::string(record);

    // The local header must lie before the directory with room for its 30 fixed bytes.
    if (e.local_offset > cd_offset || cd_offset - e.local_offset < kLocalHeaderSize) {
      return invalid("local file header lies outside the file");
    }
    auto local = read_at(file_.get(), e.local_offset, kLocalHeaderSize);
    if (!local) return Failure{local.error()};
    if (get32(*local, 0) != kLocalSig) return invalid("bad local file header");
    // The data follows the local name and extra lengths at 26 and 28, which may differ from the
    // central ones.
    e.data_offset = e.local_offset + kLocalHeaderSize + get16(*local, 26) + get16(*local, 28);
    if (e.data_offset > cd_offset || e.compressed_size > cd_offset - e.data_offset) {
      return invalid("entry data lies outside the file");
    }
    std::uint64_t data_end = e.data_offset + e.compressed_size;
    e.record_end = data_end;
    // A descriptor is assumed if either the local or the central flags announce one.
    if ((get16(*local, 6) | e.flags) & kFlagDescriptor) {
      auto length = descriptor_length(file_.get(), e, data_end, cd_offset);
      if (!length) return Failure{length.error()};
      // record_end spans the header, the data and any descriptor, which is the range read_raw and
      // copy_raw carry over.
      e.record_end += *length;
    }
    entries_.push_back(std::move(e));
    at += length;
  }
  return Status::success();
}

const ZipEntry* ZipReader::find(std::string_view name) const {
  // The search is linear and returns the first entry with the name, so of duplicate names only the
  // earlier one is found.
  for (const ZipEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Result<std::string> ZipReader::read(const ZipEntry& entry) const {
  if (entry.flags & kFlagEncrypted) return unsupported("encrypted files are not supported");
  if (entry.method != kZipStored && entry.method != kZipDeflated) {
    return unsupported("compression method not supported");
  }
  // The whole entry is held in memory, so this cap bounds the reservation below.
  if (entry.uncompressed_size > kMaxReadSize) return unsupported("the entry is too large");
  std::string out;
  if (entry.method == kZipStored) {
    if (entry.compressed_size != entry.uncompressed_size) return invalid("bad stored entry size");
    auto data =
        read_at(file_.get(), entry.data_offset, static_cast<std::size_t>(entry.compressed_size));
    if (!data) return data;
    out = std::move(*data);
  } else {
    // Deflate cannot expand more than about 1032 to 1: a larger claimed size is a lie, and
    // trusting it would mean a huge allocation.
    if (entry.uncompressed_size / 1032 > entry.compressed_size + 1) {
      return invalid("entry size does not match");
    }
    // Inflated a chunk at a time and appended, so the result is never zero-filled first.
    z_stream z{};
    // A negative window size selects raw deflate with no zlib header, which is how Zip stores
    // entries.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return io_error("cannot start inflating");
    out.reserve(static_cast<std::size_t>(entry.uncompressed_size));
    auto in = std::make_unique_for_overwrite<char[]>(kChunkSize);
    auto inflated = std::make_unique_for_overwrite<char[]>(kChunkSize);
    std::uint64_t read_so_far = 0;
    int rc = Z_OK;
    bool output_full = false;  // zlib may hold more output for the same input
    while (rc != Z_STREAM_END) {
      // New input is read only once zlib has used all the old input and its last call left room in
      // the output. A full output buffer may hide more output for the same input.
      if (z.avail_in == 0 && !output_full) {
        // All compressed bytes are used but the stream has not ended; leaving the loop here is
        // reported as corrupt after it.
        if (read_so_far == entry.compressed_size) break;
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(entry.compressed_size - read_so_far, kChunkSize));
        ssize_t n = ::pread(file_.get(), in.get(), want,
                            static_cast<off_t>(entry.data_offset + read_so_far));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          int error = errno;
          inflateEnd(&z);
          return n < 0 ? io_error(os_error_text(error)) : invalid("unexpected end of file");
        }
        read_so_far += static_cast<std::uint64_t>(n);
        z.next_in = reinterpret_cast<Bytef*>(in.get());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(inflated.get());
      z.avail_out = static_cast<uInt>(kChunkSize);
      rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR with no input left only means zlib needs more bytes, which the next pass
      // reads.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0)) {
        inflateEnd(&z);
        return invalid("corrupt deflate stream");
      }
      std::size_t produced = kChunkSize - z.avail_out;
      output_full = z.avail_out == 0;
      // More than declared: the stream does not end where the entry says.
      if (produced > entry.uncompressed_size - out.size()) {
        inflateEnd(&z);
        return invalid("corrupt deflate stream");
      }
      out.append(inflated.get(), produced);
    }
    std::uint64_t produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return invalid("corrupt deflate stream");
    if (produced != entry.uncompressed_size) return invalid("entry size does not match");
  }
  std::uint32_t crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()));
  if (crc != entry.crc32) return invalid("checksum does not match");
  return out;
}

Result<std::string> ZipReader::read_raw(const ZipEntry& entry) const {
  // Copies the local header, data and descriptor exactly as they sit in the source file.
  return read_at(file_.get(), entry.local_offset,
                 static_cast<std::size_t>(entry.record_end - entry.local_offset));
}

Result<std::string> relocate_central_record(std::string_view record, std::uint64_t local_offset) {
  auto values = central_values(record);
  if (!values) return Failure{values.error()};
  std::string out(record);
  // When the offset already lives in the ZIP64 block, only its 8 bytes change and the record keeps
  // its length.
  if (values->offset_at) {
    set64(out, *values->offset_at, local_offset);
    return out;
  }
  // The value 0xffffffff itself cannot go in the fixed slot, since all ones means the offset was
  // moved to the ZIP64 block.
  if (local_offset < kMax32) {
    set32(out, 42, static_cast<std::uint32_t>(local_offset));
    return out;
  }
  // The offset needs 64 bits: rebuild the ZIP64 block with the values whose slots already
  // overflow, then the offset.
  std::size_t name_length = get16(record, 28);
  std::size_t extra_at = kCentralHeaderSize + name_length;
  std::string_view extra = record.substr(extra_at, get16(record, 30));
  std::string_view comment = record.substr(extra_at + extra.size());
  std::string rest;
  // Any old ZIP64 block is cut out, and the other extra blocks are kept after the new one.
  if (auto block = find_extra(extra, kZip64ExtraId)) {
    rest = std::string(extra.substr(0, block->at));
    rest += extra.substr(block->at + 4 + block->size);
  } else {
    rest = std::string(extra);
  }
  std::string block;
  put16(block, kZip64ExtraId);
  put16(block, 0);
  // The order matches what central_values reads. With only the offset needed, the block's data is
  // 8 bytes.
  if (get32(record, 24) == kMax32) put64(block, values->uncompressed);
  if (get32(record, 20) == kMax32) put64(block, values->compressed);
  put64(block, local_offset);
  if (get16(record, 34) == kMax16) put32(block, values->disk);
  // The block's size field is filled in once its length is known.
  block[2] = static_cast<char>((block.size() - 4) & 0xff);
  block[3] = static_cast<char>((block.size() - 4) >> 8);
  std::string new_extra = block + rest;
  if (new_extra.size() > kMax16) return unsupported("extra field too long for a ZIP64 offset");

  // The record is rebuilt from its fixed header, which needs a 64-bit offset slot set to all ones
  // and a new extra length at 30.
  out = std::string(record.substr(0, kCentralHeaderSize));
  set32(out, 42, kMax32);
  out[30] = static_cast<char>(new_extra.size() & 0xff);
  out[31] = static_cast<char>(new_extra.size() >> 8);
  // ZIP64 needs version 4.5 to extract.
  if (get16(out, 6) < 45) {
    out[6] = 45;
    out[7] = 0;
  }
  out += record.substr(kCentralHeaderSize, name_length);
  out += new_extra;
  // The comment is what follows the extra field up to the record's end.
  out += comment;
  return out;
}

Status ZipWriter::flush_buffer() {
  if (buffer_.empty()) return Status::success();
  Status written = write_all_at(fd_, buffer_, offset_);
  if (!written) return io_error(written.error());
  // The offset advances only after a successful write, so after a failure it still names where the
  // buffer should go.
  offset_ += buffer_.size();
  buffer_.clear();
  return Status::success();
}

Status ZipWriter::flush_pending_copy() {
  if (copy_length_ == 0) return Status::success();
  // One call moves the whole pending range, which may span several adjacent source entries.
  Status copied = copy_range(copy_fd_, copy_from_, fd_, offset_, copy_length_);
  if (!copied) return io_error(copied.error());
  offset_ += copy_length_;
  copy_length_ = 0;
  return Status::success();
}

Status ZipWriter::write(std::string_view bytes) {
  // A pending copy lands before these bytes in the archive, so it must be flushed first.
  Status flushed = flush_pending_copy();
  if (!flushed) return flushed;
  buffer_ += bytes;
  if (buffer_.size() >= kWriteBufferSize) return flush_buffer();
  return Status::success();
}

Status ZipWriter::copy_raw(const ZipReader& from, const ZipEntry& entry) {
  // This is where the entry will land: after the buffered bytes and any pending copy.
  std::uint64_t at = offset_ + buffer_.size() + copy_length_;
  auto central = relocate_central_record(entry.central_record, at);
  if (!central) return Failure{central.error()};
  std::uint64_t length = entry.record_end - entry.local_offset;
  // For example, source entries spanning 0 to 500 and 500 to 900 copied in turn from the same file
  // join into one 900-byte copy.
  bool joins =
      copy_length_ > 0 && copy_fd_ == from.fd() && copy_from_ + copy_length_ == entry.local_offset;
  // Otherwise the old copy and the buffer are flushed, so the new range starts right at offset_.
  if (!joins) {
    Status flushed = flush_pending_copy();
    if (!flushed) return flushed;
    flushed = flush_buffer();
    if (!flushed) return flushed;
    copy_fd_ = from.fd();
    copy_from_ = entry.local_offset;
  }
  copy_length_ += length;
  // The relocated central record waits for finish to write it.
  central_.push_back(std::move(*central));
  return Status::success();
}

Status ZipWriter::add(std::string_view name, std::string_view data, std::uint16_t method) {
  return add(name, std::span<const std::string_view>(&data, 1), method);
}

Status ZipWriter::add(std::string_view name, std::span<const std::string_view> pieces,
                      std::uint16_t method) {
  if (name.size() > kMax16) return invalid("file name too long");
  if (method != kZipStored && method != kZipDeflated) {
    return unsupported("compression method not supported");
  }
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  for (std::string_view piece : pieces) {
    // Chaining the CRC over the pieces gives the same value as the CRC of their concatenation.
    size += piece.size();
    crc = static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
  }
  // Whether the sizes need ZIP64 is settled before the data is written: by the most deflate can
  // make of it.
  std::uint64_t most = method == kZipDeflated ? size + size / 1000 + (size >> 12) + 64 : size;
  bool large = size >= kMax32 || most >= kMax32;

  // Both flushes make offset_ the real end of the file, since the data is written directly at file
  // offsets.
  Status flushed = flush_pending_copy();
  if (!flushed) return flushed;
  flushed = flush_buffer();
  if (!flushed) return flushed;
  std::uint64_t at = offset_;
  // Room for the local ZIP64 block: 4 header bytes plus two 8-byte sizes.
  std::uint64_t header_size = kLocalHeaderSize + name.size() + (large ? 20 : 0);

  // The entry's data goes straight to the file behind the room left for its local header;
  // its failure is the bare system text.
  std::uint64_t stored_size = 0;
  std::uint64_t data_at = at + header_size;
  if (method == kZipStored) {
    for (std::string_view piece : pieces) {
      Status written = write_all_at(fd_, piece, data_at + stored_size);
      if (!written) return written;
      stored_size += piece.size();
    }
  } else {
    auto deflated = deflate_to_file(pieces, data_at);
    if (!deflated) return Failure{deflated.error()};
    stored_size = *deflated;
  }

  std::uint16_t flags = 0;
  for (char c : name) {
    // Any byte at or above 0x80 sets the UTF-8 name flag.
    if (static_cast<unsigned char>(c) >= 0x80) flags = kFlagUtf8;
  }
  std::uint16_t needed = large || at >= kMax32 ? 45 : 20;

  std::string local;
  put32(local, kLocalSig);
  put16(local, needed);
  put16(local, flags);
  put16(local, method);
  put16(local, kZipEarliestTime);
  put16(local, kZipEarliestDate);
  put32(local, crc);
  // The local fixed slots hold the compressed size and then the uncompressed size. Its ZIP64
  // block, below, lists uncompressed before compressed.
  put32(local, large ? kMax32 : static_cast<std::uint32_t>(stored_size));
  put32(local, large ? kMax32 : static_cast<std::uint32_t>(size));
  put16(local, static_cast<std::uint16_t>(name.size()));
  put16(local, large ? 20 : 0);
  local += name;
  if (large) {
    put16(local, kZip64ExtraId);
    put16(local, 16);
    put64(local, size);
    put64(local, stored_size);
  }

  std::string central;
  put32(central, kCentralSig);
  put16(central, 20);  // made by: MS-DOS attributes, format 2.0
  put16(central, needed);
  put16(central, flags);
  put16(central, method);
  put16(central, kZipEarliestTime);
  put16(central, kZipEarliestDate);
  put32(central, crc);
  put32(central, large ? kMax32 : static_cast<std::uint32_t>(stored_size));
  put32(central, large ? kMax32 : static_cast<std::uint32_t>(size));
  put16(central, static_cast<std::uint16_t>(name.size()));
  std::string extra;
  if (large || at >= kMax32) {
    put16(extra, kZip64ExtraId);
    // The block's data is 16 bytes for the two sizes plus 8 for an offset past 32 bits.
    put16(extra, static_cast<std::uint16_t>((large ? 16 : 0) + (at >= kMax32 ? 8 : 0)));
    if (large) {
      put64(extra, size);
      put64(extra, stored_size);
    }
    if (at >= kMax32) put64(extra, at);
  }
  put16(central, static_cast<std::uint16_t>(extra.size()));
  put16(central, 0);  // comment
  put16(central, 0);  // disk
  put16(central, 0);  // internal attributes
  put32(central, 0);  // external attributes: no permissions
  put32(central, at >= kMax32 ? kMax32 : static_cast<std::uint32_t>(at));
  central += name;
  central += extra;

  // The local header is written last, into the room left at `at`, once the CRC and sizes are
  // known.
  Status written = write_all_at(fd_, local, at);
  if (!written) return io_error(written.error());
  // offset_ moves past the data only on success, so a failed add leaves the next entry at `at`.
  offset_ = data_at + stored_size;
  central_.push_back(std::move(central));
  return Status::success();
}

Result<std::uint64_t> ZipWriter::deflate_to_file(std::span<const std::string_view> pieces,
                                                 std::uint64_t at) {
  static constexpr std::string_view kNothing;
  // Empty input still needs a finished stream, so one empty piece is fed with Z_FINISH.
  if (pieces.empty()) pieces = std::span<const std::string_view>(&kNothing, 1);
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return io_error("cannot start deflating");
  }
  auto out = std::make_unique_for_overwrite<char[]>(kDeflateOutSize);
  std::uint64_t written = 0;
  Status status = Status::success();
  int rc = Z_OK;
  for (std::size_t i = 0; i < pieces.size() && status; ++i) {
    std::string_view piece = pieces[i];
    bool last = i + 1 == pieces.size();
    // zlib counts in 32 bits: feed in slices.
    do {
      // avail_in is a 32-bit count, so each slice is capped at 1 GiB.
      uInt in_now = static_cast<uInt>(std::min<std::size_t>(piece.size(), 1u << 30));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = in_now;
      // Z_FINISH is given only with the final slice of the last piece.
      int flush = last && in_now == piece.size() ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.get());
        z.avail_out = static_cast<uInt>(kDeflateOutSize);
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) break;
        std::size_t produced = kDeflateOutSize - z.avail_out;
        if (produced > 0) {
          status = write_all_at(fd_, std::string_view(out.get(), produced), at + written);
          if (!status) break;
          written += produced;
        }
      } while (z.avail_out == 0 && rc != Z_STREAM_END);
      // Only the bytes zlib consumed are dropped from the piece.
      piece.remove_prefix(in_now - z.avail_in);
    } while (status && rc != Z_STREAM_ERROR && !piece.empty());
    if (rc == Z_STREAM_ERROR) break;
  }
  deflateEnd(&z);
  if (!status) return Failure{status.error()};
  // Without Z_STREAM_END, the stream was not finished even though no write failed.
  if (rc != Z_STREAM_END) return io_error("deflate failed");
  return written;
}

Status ZipWriter::finish(std::string_view comment) {
  if (comment.size() > kMax16) return invalid("archive comment too long");
  Status flushed = flush_pending_copy();
  if (!flushed) return flushed;
  // The directory starts after any bytes still in the buffer, because write appends through it.
  std::uint64_t cd_offset = offset_ + buffer_.size();
  std::uint64_t cd_size = 0;
  for (const std::string& record : central_) {
    cd_size += record.size();
    Status written = write(record);
    if (!written) return written;
  }
  std::uint64_t count = central_.size();
  // ZIP64 records are added once a 16-bit count or a 32-bit size or offset would reach all ones.
  bool zip64 = count >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
  std::string end;
  if (zip64) {
    // The ZIP64 end record sits right after the directory, and its locator right after that.
    std::uint64_t zip64_end_at = cd_offset + cd_size;
    put32(end, kZip64EndSig);
    // The stored size leaves out the 12 bytes of signature and size field, so it is 44.
    put64(end, kZip64EndSize - 12);
    put16(end, 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cd_size);
    put64(end, cd_offset);
    put32(end, kZip64LocatorSig);
    put32(end, 0);
    put64(end, zip64_end_at);
    // The total number of disks is one.
    put32(end, 1);
  }
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  // Saturated values send readers to the ZIP64 record, as load does when it checks for all-ones
  // fields.
  put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
  put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
  put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kMax32)));
  put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, kMax32)));
  put16(end, static_cast<std::uint16_t>(comment.size()));
  end += comment;
  Status written = write(end);
  if (!written) return written;
  return flush_buffer();
}

Result<std::string> read_zip_entry(const std::filesystem::path& path, std::string_view name) {
  auto reader = ZipReader::open(path);
  if (!reader) return Failure{reader.error()};
  const ZipEntry* entry = reader->find(name);
  if (!entry) return fail(std::string(kZipEntryNotFound));
  // Of entries with the same name, the first one in the directory is read.
  return reader->read(*entry);
}

}  // namespace bw
