#include "document/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/data_files.h"
#include "core/diag_log.h"
#include "core/names.h"
#include "core/text.h"
#include "core/time_text.h"
#include "document/append_record.h"
#include "document/backups.h"
#include "document/doc_paths.h"
#include "document/docx_fragment.h"
#include "document/file_io.h"
#include "document/insert.h"
#include "document/odt_fragment.h"
#include "document/open_test.h"
#include "document/writer_namespaces.h"
#include "document/zip_package.h"

namespace bw {
namespace {

struct FormatTexts {
  std::string_view text_part;
  std::string_view not_a_package;  // followed by the ZIP reader's text
  std::string_view no_anchor;
  std::string_view backup_extension;
};

constexpr FormatTexts kWordTexts{"word/document.xml", "not a Word document (.docx): ",
                                 "this file has no text part - is it a Word document (.docx)?",
                                 "docx"};
constexpr FormatTexts kWriterTexts{"content.xml", "not a Writer document (.odt): ",
                                   "this file has no text part - is it a Writer document (.odt)?",
                                   "odt"};

// What one call works on; fixed before the first batch.
struct Target {
  std::filesystem::path document;  // the file rewritten: a link's target, not the link
  std::string backup_stem;         // named after the document as the user chose it
  DocFormat format;
  const FormatTexts* texts;
  std::filesystem::path backups;
  const ReplaceDocument* replace;
};

Status rename_over(const std::filesystem::path& temporary, const std::filesystem::path& document) {
  if (::rename(temporary.c_str(), document.c_str()) != 0) return fail(os_error_text(errno));
  return Status::success();
}

// Whether the text part is well-formed UTF-8. Markup is mostly ASCII: runs of it are skipped a
// word at a time, and only the bytes between them are decoded. A multi-byte sequence never
// holds an ASCII byte, so checking those runs alone is the same check.
bool is_utf8_text(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      if (word & kHighBits) break;
      at += 8;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    std::size_t run = at;
    while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x80) ++run;
    if (!is_valid_utf8(text.substr(at, run - at))) return false;
    at = run;
  }
  return true;
}

// The edits that put the batch into the text part; none when the anchor is missing.
std::optional<std::vector<TextEdit>> batch_edits(const Target& target, std::string_view as_read,
                                                 const Batch& batch) {
  if (target.format == DocFormat::Word) {
    auto edit = docx_fragment_edit(as_read, docx_fragment(batch));
    if (!edit) return std::nullopt;
    return std::vector<TextEdit>{std::move(*edit)};
  }
  auto edit = odt_fragment_edit(as_read, odt_fragment(batch));
  if (!edit) return std::nullopt;
  std::vector<TextEdit> edits{std::move(*edit)};
  if (as_read.find("Brindlewick_H2") == std::string_view::npos) {
    if (auto styles = writer_styles_edit(as_read)) edits.push_back(std::move(*styles));
  }
  if (auto declarations = writer_namespaces_edit(as_read, edits)) {
    edits.push_back(std::move(*declarations));
  }
  return edits;
}

// Opens the temporary file without following links or truncating first, so a temporary path that
// is the document itself (a hard link, or a name already ending in .brindlewick-new) is never
// emptied.
Result<UniqueFd> open_temporary(const std::filesystem::path& temporary, const struct stat& doc) {
  const char* prefix = "can't write next to the document: ";
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(prefix + os_error_text(errno));
  struct stat info;
  if (::fstat(out.get(), &info) != 0) return fail(prefix + os_error_text(errno));
  if (info.st_dev == doc.st_dev && info.st_ino == doc.st_ino) {
    return fail(std::string(prefix) + "the document itself has the temporary file's name");
  }
  if (::ftruncate(out.get(), 0) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());  // not the document: checked above
    return fail(prefix + os_error_text(error));
  }
  // The new document keeps the old one's permissions.
  ::fchmod(out.get(), doc.st_mode & 07777);
  return out;
}

// Writes the package, its text part given as pieces, into `out`, synced to the disk and closed.
Status write_package(const ZipReader& reader, std::string_view text_part,
                     const std::vector<std::string_view>& pieces, UniqueFd& out) {
  ZipWriter writer(out.get());
  for (const ZipEntry& entry : reader.entries()) {
    Status written = entry.name == text_part ? writer.add(entry.name, pieces, kZipDeflated)
                                             : writer.copy_raw(reader, entry);
    if (!written) return written;
  }
  Status finished = writer.finish(reader.comment());
  if (!finished) return finished;
  // The new package is on the disk before it can replace the document.
  if (::fsync(out.get()) != 0) return fail("i/o error: " + os_error_text(errno));
  finished = out.close();
  if (!finished) return fail("i/o error: " + finished.error());
  return Status::success();
}

// Reads the document and writes it, batch inserted, to the temporary path, synced to the disk.
// The failure is the step text that the caller wraps.
Status write_temporary(const Target& target, const Batch& batch,
                       const std::filesystem::path& temporary) {
  std::string_view text_part = target.texts->text_part;
  auto opened = open_for_reading(target.document);
  if (!opened) return fail("can't open the document: " + opened.error());
  struct stat doc_info;
  if (::fstat(opened->get(), &doc_info) != 0) {
    return fail("can't open the document: " + os_error_text(errno));
  }
  auto reader = ZipReader::open(std::move(*opened));
  if (!reader) return fail(std::string(target.texts->not_a_package) + reader.error());

  const ZipEntry* part = nullptr;
  for (const ZipEntry& entry : reader->entries()) {
    if (entry.name != text_part) continue;
    // Two text parts: whichever we chose, the package would come out ambiguous.
    if (part) {
      return fail(std::string(target.texts->not_a_package) + "invalid Zip archive: more than one " +
                  std::string(text_part));
    }
    part = &entry;
  }
  if (!part) return fail(std::string(target.texts->not_a_package) + std::string(kZipEntryNotFound));
  auto as_read = reader->read(*part);
  if (!as_read) return Failure{as_read.error()};
  if (!is_utf8_text(*as_read)) return fail("stream did not contain valid UTF-8");

  // The text part goes out as pieces of the text as read with the batch between them: it is
  // never copied whole.
  auto edits = batch_edits(target, *as_read, batch);
  if (!edits) return fail(std::string(target.texts->no_anchor));
  const std::vector<std::string_view> pieces = edited_pieces(*as_read, *edits);

  auto out = open_temporary(temporary, doc_info);
  if (!out) return Failure{out.error()};
  // From here the file is our own new package: a failure takes it away at once, or a full disk
  // would stay full of it.
  Status written = write_package(*reader, text_part, pieces, *out);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// One batch: the new package, the record of the swap, a backup of the document as it is, then
// the swap. The document is never replaced while its record is not on the disk: after a crash,
// only the record can tell whether the batch went in. `document` is the identity of the document
// as this call last left it (nothing before the first batch), so it is read once per call.
Status write_batch(const Target& target, const AppState& state, const Batch& batch,
                   const std::string& mark, std::optional<FileIdentity>& document) {
  std::filesystem::path temporary = temporary_path(target.document);
  Status written = write_temporary(target, batch, temporary);
  if (!written) return written;

  AppendRecord record{
      target.document, temporary, {},   {},
      batch.when,      batch.ids, mark, unix_seconds(std::chrono::system_clock::now())};
  if (!document) document = file_identity(target.document);
  if (!document) {
    ::unlink(temporary.c_str());
    return fail("can't open the document: " + os_error_text(errno));
  }
  std::optional<FileIdentity> after = file_identity(temporary);
  if (!after) {
    ::unlink(temporary.c_str());
    return fail("can't write next to the document: " + os_error_text(errno));
  }
  record.before = *document;
  record.after = *after;
  if (Status recorded = write_append_record(state, record); !recorded) {
    ::unlink(temporary.c_str());
    return recorded;
  }

  std::error_code ignored;
  std::filesystem::create_directories(target.backups, ignored);
  auto backup = make_backup_copy(target.document, target.backups, target.backup_stem,
                                 target.texts->backup_extension, std::chrono::system_clock::now());
  prune_backups(target.backups, backup ? *backup : std::filesystem::path());

  Status replaced = (*target.replace)(temporary, target.document);
  if (!replaced) {
    // A record that stays behind must find the new package under its temporary name, or it
    // would count the batch as gone in.
    if (remove_append_record(state).ok()) ::unlink(temporary.c_str());
    return fail("can't replace the document (is it open somewhere?): " + replaced.error());
  }
  sync_folder(target.document.parent_path());
  document = std::move(after);
  return Status::success();
}

void mark_written(AppState& state, const Batch& batch, const std::string& mark) {
  for (InNote& note : state.inbox) {
    if (std::find(batch.ids.begin(), batch.ids.end(), note.id) != batch.ids.end()) {
      note.added = mark;
    }
  }
}

std::string waiting_text(const std::string& name, const std::string& step) {
  return "Couldn't add to " + name + ": " + step + " - the notes are waiting on the PC";
}

}  // namespace

Status append_to_document(AppState& state) {
  return append_to_document(state, rename_over);
}

Status append_to_document(AppState& state, WrittenFiles* written) {
  return append_to_document(state, rename_over, written);
}

Status append_to_document(AppState& state, const ReplaceDocument& replace, WrittenFiles* written) {
  if (state.pending.empty()) return Status::success();
  if (state.settings.doc.empty()) {
    return fail("No document chosen on the PC yet - the notes are waiting there");
  }
  std::filesystem::path document(state.settings.doc);
  std::string name = doc_file_name(state.settings.doc);
  struct stat info;
  if (::stat(document.c_str(), &info) != 0) {
    return fail(name + " is missing on the PC - the notes are waiting there");
  }
  Target target{document, backup_stem(document),      doc_format(document),
                nullptr,  state.data_dir / "backups", &replace};
  target.document = rewritten_file(document);
  // The office program leaves its marker next to the name it opened: the link's or the file's.
  auto is_open = [&] {
    return document_is_open(document) ||
           (target.document != document && document_is_open(target.document));
  };
  const std::string open_text =
      name + " is open in Writer or Word - the notes go in when you close it";
  if (is_open()) return fail(open_text);
  target.texts = target.format == DocFormat::Word ? &kWordTexts : &kWriterTexts;

  // A replacement whose record is still all the disk knows of it is settled first.
  if (Status settled = settle_append_record(state, written); !settled) {
    return fail(waiting_text(name, settled.error()));
  }
  std::optional<FileIdentity> document_identity;
  bool first = true;
  while (!state.pending.empty()) {
    // An editor opened during a catch-up would save over the batches after it; a quit must not
    // wait for the rest. Either way they wait, and the data files already say so.
    if (state.stopping.requested()) return fail(waiting_text(name, "the program is ending"));
    if (!first && is_open()) return fail(open_text);
    first = false;
    const std::string mark = name + " - " + short_time_text(std::chrono::system_clock::now());
    Status replaced = write_batch(target, state, state.pending.front(), mark, document_identity);
    if (!replaced) return fail(waiting_text(name, replaced.error()));
    mark_written(state, state.pending.front(), mark);
    state.pending.erase(state.pending.begin());
    // Saved before the next batch: a crash must find each written batch marked on the disk or
    // its record still there.
    const SaveReport saved = save_state(state);
    if (written != nullptr) written->add(saved);
    if (!saved.wrote(kPendingFile) || !saved.wrote(kInboxFile)) {
      // The record stays, and no other replacement may take its place.
      if (state.pending.empty()) return Status::success();
      return fail(waiting_text(name, saved.text()));
    }
    if (Status removed = remove_append_record(state); !removed) {
      diag_log_write("!!! can't remove the append record: " + removed.error());
    }
  }
  return Status::success();
}

}  // namespace bw
