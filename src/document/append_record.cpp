/*
 * Keeps the on-disk record of one replacement of the document and, later, decides from it whether
 * that batch went in. write_append_record stores the record as JSON in the data folder.
 * settle_append_record reads it back and asks record_went_in, which compares file identities (size
 * plus a BLAKE2b hash) of the document and the temporary file with the record's before and after.
 * A batch that went in gets its inbox entries marked and leaves pending; the data files are saved
 * and only then is the record removed. A record that does not parse falls back to checking whether
 * the first waiting batch ends the document.
 */
#include "document/append_record.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/clock.h"
#include "core/data_files.h"
#include "core/diag_log.h"
#include "core/fd_io.h"
#include "core/names.h"
#include "core/os_error.h"
#include "core/time_text.h"
#include "document/batch_at_end.h"
#include "document/doc_paths.h"
#include "document/file_io.h"
#include "document/zip_package.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Record temporaries are this prefix followed by a mkstemp suffix, as is_record_temporary checks.
constexpr std::string_view kRecordTemporaryStart = ".append.json.";

fs::path record_path(const fs::path& data_dir) {
  return data_dir / kAppendRecordFile;
}

// A path need not be UTF-8, which JSON text must be: bytes outside printable ASCII, and "%"
// itself, go in as %XX.
std::string encode_path(const fs::path& path) {
  // Upper-case digits only, because decode_path accepts no others: byte 0xC3 becomes "%C3" and "%"
  // itself becomes "%25".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses encode_path; a "%" without two following upper-case hex digits makes the whole path
// unreadable rather than guessing.
std::optional<fs::path> decode_path(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the "%": for "%4" at the end, i + 2 equals the size and the text is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return fs::path(out);
}

// sodium_bin2hex also writes a terminating NUL, so the buffer gets one extra byte that pop_back
// drops: 32 bytes give 64 hex characters.
std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

json identity_json(const FileIdentity& identity) {
  return json{{"size", identity.size}, {"blake2b", identity.hash}};
}

// Paths are stored encoded so the JSON stays valid whatever bytes the file names hold.
std::string record_text(const AppendRecord& record) {
  const json value{{"document", encode_path(record.document)},
                   {"temporary", encode_path(record.temporary)},
                   {"before", identity_json(record.before)},
                   {"after", identity_json(record.after)},
                   {"when", record.when},
                   {"ids", record.ids},
                   {"mark", record.mark},
                   {"at", record.at}};
  // The texts come from the program itself; a stray byte must not stop the record.
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Parsing with exceptions off turns bad JSON into a discarded value; a missing key or a wrong type
// still throws from at() or get() and becomes the failure below.
Result<AppendRecord> parse_record(std::string_view text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("not a JSON object");
  try {
    AppendRecord record;
    auto path = [&](const char* key) -> std::optional<fs::path> {
      return decode_path(value.at(key).get<std::string>());
    };
    auto identity = [&](const char* key) {
      const json& part = value.at(key);
      return FileIdentity{part.at("size").get<std::uint64_t>(),
                          part.at("blake2b").get<std::string>()};
    };
    std::optional<fs::path> document = path("document");
    std::optional<fs::path> temporary = path("temporary");
    if (!document || !temporary) return fail("a path does not read");
    record.document = std::move(*document);
    record.temporary = std::move(*temporary);
    record.before = identity("before");
    record.after = identity("after");
    record.when = value.at("when").get<std::string>();
    record.ids = value.at("ids").get<std::vector<std::uint64_t>>();
    record.mark = value.at("mark").get<std::string>();
    record.at = value.at("at").get<std::int64_t>();
    return record;
  } catch (const json::exception& error) {
    return fail(error.what());
  }
}

// The exact length plus the prefix and the suffix test keep unrelated files that merely start with
// the prefix from being removed as leftovers.
bool is_record_temporary(std::string_view name) {
  return name.size() == kRecordTemporaryStart.size() + kMkstempSuffixSize &&
         name.starts_with(kRecordTemporaryStart) &&
         is_mkstemp_suffix(name.substr(kRecordTemporaryStart.size()));
}

// Marks only entries created no later than the record: with the record at 1000, an entry of ts
// 1200 that reuses a recorded id stays unmarked.
void mark_added(AppState& state, const std::vector<std::uint64_t>& ids, const std::string& mark,
                std::int64_t at) {
  for (InNote& entry : state.inbox) {
    // A record can outlast its entries (deleted) and their ids then go to new notes.
    if (entry.ts <= at && std::find(ids.begin(), ids.end(), entry.id) != ids.end()) {
      entry.added = mark;
    }
  }
}

// Applies a record to the state; returns what the diagnostic log says of it, or fails (logged
// here) while the document is out of reach.
Result<std::string> apply_record(AppState& state, const AppendRecord& record) {
  // The queued batch is matched on both its time text and its exact id list; when none matches,
  // record_went_in gets null.
  const std::string what = "batch of " + record.when + " (" + std::to_string(record.ids.size()) +
                           " notes) into " + record.document.string();
  auto queued = std::find_if(state.pending.begin(), state.pending.end(), [&](const Batch& batch) {
    return batch.when == record.when && batch.ids == record.ids;
  });
  const Result<bool> went_in =
      record_went_in(record, queued == state.pending.end() ? nullptr : &*queued);
  if (!went_in) {
    diag_log_write("!!! append record: the " + what + " waits: " + went_in.error());
    return Failure{went_in.error()};
  }
  // The temporary is removed only while it still hashes to the recorded new package, so a file
  // someone else put there is left alone.
  if (!*went_in) {
    // Our own new package, never renamed: the next append writes it again.
    if (file_identity(record.temporary) == record.after) ::unlink(record.temporary.c_str());
    return "the " + what + " did not go in: it waits";
  }
  mark_added(state, record.ids, record.mark, record.at);
  if (queued != state.pending.end()) state.pending.erase(queued);
  return "the " + what + " went in: marked as added";
}

// A record that does not read is of the first waiting batch, and the document holds it at the end
// of its body or not at all.
Result<std::string> apply_unread_record(AppState& state, const std::string& reason) {
  const std::string found = "append record does not read (" + reason + ")";
  if (state.pending.empty()) return found + ": no batch waits, nothing to decide";
  if (state.settings.doc.empty()) {
    diag_log_write("!!! " + found + ": no document chosen, the queue waits");
    return fail("No document chosen on the PC yet - the notes are waiting there");
  }
  const Batch& front = state.pending.front();
  const std::filesystem::path document = rewritten_file(state.settings.doc);
  const std::string what = "the batch of " + front.when + " (" + std::to_string(front.ids.size()) +
                           " notes), first in the queue,";
  const Result<bool> at_end = batch_at_end(document, front);
  if (!at_end) {
    diag_log_write("!!! " + found + ": " + what + " waits: " + at_end.error());
    return Failure{at_end.error()};
  }
  if (!*at_end)
    return found + ": " + what + " is not at the end of " + document.string() + ": it waits";
  const std::string mark =
      doc_file_name(state.settings.doc) + " - " + short_time_text(std::chrono::system_clock::now());
  mark_added(state, front.ids, mark, unix_seconds(std::chrono::system_clock::now()));
  state.pending.erase(state.pending.begin());
  return found + ": " + what + " ends " + document.string() + ": marked as added";
}

}  // namespace

// Returns nullopt when libsodium cannot start, when the file does not open or stat, or on a read
// error.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  static const bool ready = sodium_init() >= 0;  // thread-safe, once
  if (!ready) return std::nullopt;
  auto opened = open_for_reading(path);
  if (!opened) return std::nullopt;
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return std::nullopt;
  FileIdentity identity;
  identity.size = static_cast<std::uint64_t>(info.st_size);
  crypto_generichash_state hashing;
  crypto_generichash_init(&hashing, nullptr, 0, crypto_generichash_BYTES);
  auto hash = [&](std::string_view bytes) {
    crypto_generichash_update(&hashing, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  };
  // A package's central directory holds every entry's name, CRC-32, sizes and place: no entry
  // changes without changing it, so it stands for the whole file without reading megabytes.
  if (auto package = ZipReader::open(path)) {
    for (const ZipEntry& entry : package->entries()) hash(entry.central_record);
    hash(package->comment());
  } else {
    // A file that is not a readable package is hashed whole, in 64 KiB reads, retrying reads cut
    // short by a signal.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      hash(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash_final(&hashing, digest, sizeof digest);
  identity.hash = hex(digest, sizeof digest);
  return identity;
}

// The record must be on the disk before the document is swapped; a failure is logged with the data
// folder and returned as user-facing text.
Status write_append_record(const AppState& state, const AppendRecord& record) {
  if (const int error = replace_data_file(state, kAppendRecordFile, record_text(record))) {
    const std::string text =
        "Couldn't save " + std::string(kAppendRecordFile) + ": " + os_error_text(error);
    diag_log_write("!!! " + text + " - data folder " + state.data_dir.string());
    return fail(text);
  }
  return Status::success();
}

// A record already gone counts as removed.
Status remove_append_record(const AppState& state) {
  const int error = remove_data_file(state, kAppendRecordFile);
  if (error != 0 && error != ENOENT) return fail(os_error_text(error));
  return Status::success();
}

void remove_append_record_leftovers(const fs::path& data_dir) {
  remove_leftover_files(data_dir, is_record_temporary);
}

// Only a missing file means "no record"; any other lstat failure goes on to the open, whose error
// is then returned.
Result<std::optional<AppendRecord>> read_append_record(const fs::path& data_dir) {
  struct stat info {};
  if (::lstat(record_path(data_dir).c_str(), &info) != 0 && errno == ENOENT) {
    return std::optional<AppendRecord>();
  }
  auto opened = open_for_reading(record_path(data_dir));
  if (!opened) return fail(opened.error());
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  Result<AppendRecord> record = parse_record(text);
  if (!record) return Failure{record.error()};
  return std::optional<AppendRecord>(std::move(record).value());
}

// Checks in order: the document equal to the new package means the batch went in; equal to the old
// one means it did not; a temporary still equal to the new package means the rename never
// happened. Only when the document has changed in some other way do the queue and the document's
// end decide.
Result<bool> record_went_in(const AppendRecord& record, const Batch* batch) {
  const std::optional<FileIdentity> document = file_identity(record.document);
  if (!document) {
    auto opened = open_for_reading(record.document);
    return fail("can't open the document: " +
                (opened ? std::string("it does not read") : opened.error()));
  }
  if (*document == record.after) return true;
  if (*document == record.before) return false;
  if (file_identity(record.temporary) == record.after) return false;
  // The data files were saved with the batch out of the queue, which only a rename can lead to.
  if (batch == nullptr) return true;
  return batch_at_end(record.document, *batch);
}

// With no record nothing is applied and nothing saved; an unreadable record still goes through a
// decision instead of being dropped.
Status settle_append_record(AppState& state, WrittenFiles* written) {
  Result<std::optional<AppendRecord>> record = read_append_record(state.data_dir);
  if (record.ok() && !record->has_value()) return Status::success();
  // A record that cannot be read never lets its batch go in twice, nor drops it.
  const Result<std::string> done =
      record.ok() ? apply_record(state, **record) : apply_unread_record(state, record.error());
  if (!done) return Failure{done.error()};  // logged where it was found
  diag_log_write((record.ok() ? "append record: " : "!!! ") + *done);
  const SaveReport saved = save_state(state);
  if (written != nullptr) written->add(saved);
  // If either the pending or the inbox file was not written, the record is kept so that the next
  // settle decides again from the disk.
  if (!saved.wrote(kPendingFile) || !saved.wrote(kInboxFile)) return fail(saved.text());
  if (Status removed = remove_append_record(state); !removed.ok()) {
    diag_log_write("!!! can't remove the append record: " + removed.error());
  }
  return Status::success();
}

// Runs only while no record exists, since a record may still need the temporary to tell whether
// its batch went in.
void remove_stray_temporary(const AppState& state) {
  if (state.settings.doc.empty()) return;
  if (std::filesystem::exists(state.data_dir / kAppendRecordFile)) return;
  const std::filesystem::path document = rewritten_file(state.settings.doc);
  const std::filesystem::path temporary = temporary_path(document);
  struct stat stray {};
  struct stat kept {};
  // Only a regular file is removed; a temporary that is the document's own inode (a hard link) is
  // kept, since unlinking it would leave the document without that name.
  if (::lstat(temporary.c_str(), &stray) != 0 || !S_ISREG(stray.st_mode)) return;
  if (::stat(document.c_str(), &kept) == 0 && kept.st_dev == stray.st_dev &&
      kept.st_ino == stray.st_ino) {
    return;
  }
  if (::unlink(temporary.c_str()) == 0) {
    diag_log_write("removed " + temporary.string() + ", left by an append that did not finish");
  }
}

}  // namespace bw
