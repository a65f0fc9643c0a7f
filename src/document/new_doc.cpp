/*
 * Makes new Word or Writer documents from fixed templates and runs the save and open dialogs that
 * pick the document notes go into. new_doc asks for a path, fixes its extension through
 * new_doc_path, and refuses a name it changed that already exists or a document that Word or
 * Writer holds open. It then calls write_new_document, which picks the format from the extension
 * and writes the package through write_package into an exclusive temporary file beside the target.
 * That file is flushed and closed, and only then moved onto the target name; on any failure after
 * the temporary file exists, that file is removed.
 */
#include "document/new_doc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.h"
#include "document/doc_paths.h"
#include "document/docx_fragment.h"
#include "document/file_io.h"
#include "document/new_doc_templates.h"
#include "document/odt_fragment.h"
#include "document/open_test.h"
#include "document/zip_package.h"

namespace bw {
namespace {

// Caps the temporary names tried at "<name>.brindlewick-new" and then "-2" through "-100".
constexpr int kMaxTemporaryTries = 100;

// Only the first occurrence of `slot` is replaced, and text without it comes back unchanged; each
// template here holds its slot once.
std::string replaced(std::string_view text, std::string_view slot, std::string_view value) {
  std::string out(text);
  std::size_t at = out.find(slot);
  if (at != std::string::npos) out.replace(at, slot.size(), value);
  return out;
}

// lstat, so a symbolic link at the path counts as existing even when it points nowhere.
bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Writer failures while writing an entry's bytes come as the bare system text.
std::string as_io_error(const std::string& text) {
  // Messages that already carry one of the writer's prefixes pass through as they are; any other
  // text gets "i/o error: " in front.
  if (text.starts_with("i/o error: ") || text.starts_with("invalid Zip archive: ") ||
      text.starts_with("unsupported Zip archive: ")) {
    return text;
  }
  return "i/o error: " + text;
}

// Each add runs only if the one before it succeeded, and finish closes the archive only when every
// entry went in. For Writer, "mimetype" goes first and stored; for Word, the title is escaped and
// set into the paragraph that fills {BODY}.
Status write_package(int fd, DocFormat format) {
  ZipWriter writer(fd);
  Status written;
  if (format == DocFormat::Writer) {
    written = writer.add("mimetype", ODT_MIMETYPE, kZipStored);
    if (written) written = writer.add("META-INF/manifest.xml", ODT_MANIFEST, kZipDeflated);
    if (written) {
      written = writer.add("content.xml",
                           replaced(ODT_CONTENT_TEMPLATE, "{TITLE}", odt_escape(kNewDocTitle)),
                           kZipDeflated);
    }
  } else {
    std::string title = replaced(DOCX_TITLE_PARAGRAPH, "{}", docx_escape(kNewDocTitle));
    written = writer.add("[Content_Types].xml", DOCX_CONTENT_TYPES, kZipDeflated);
    if (written) written = writer.add("_rels/.rels", DOCX_RELS, kZipDeflated);
    if (written) {
      written = writer.add("word/document.xml", replaced(DOCX_DOCUMENT_TEMPLATE, "{BODY}", title),
                           kZipDeflated);
    }
  }
  if (written) written = writer.finish();
  if (!written) return fail(as_io_error(written.error()));
  return Status::success();
}

// Moves the finished package into place; without `may_replace` an existing file stays.
Status move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool may_replace) {
  if (may_replace) {
    // With replacement allowed, a plain rename swaps the finished file in over any existing one in
    // one step.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    return Status::success();
  }
  // RENAME_NOREPLACE fails with EEXIST instead of touching an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::success();
  }
  // Only these errno values mean that the flag or the call is unsupported. Any other failure,
  // EEXIST included, is returned as it is.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(os_error_text(errno));
  // File systems without the no-replace rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  ::unlink(from.c_str());
  return Status::success();
}

std::string already_exists(const std::filesystem::path& path) {
  return lossy_utf8(path.filename().native()) +
         " already exists - choose another name for the new document";
}

}  // namespace

// For example, "Notes.ODT" and "a.docx" stay as they are, while "notes" becomes "notes.docx". An
// empty, "." or ".." file name, as for a path ending in a slash, is returned untouched.
std::filesystem::path new_doc_path(const std::filesystem::path& answer) {
  std::string name = answer.filename().native();
  if (name.empty() || name == "." || name == "..") return answer;
  NameParts parts = split_file_name(name);
  if (parts.extension) {
    std::string extension = ascii_lower(*parts.extension);
    if (extension == "docx" || extension == "odt") return answer;
  }
  return answer.parent_path() / (std::string(parts.stem) + ".docx");
}

Status write_new_document(const std::filesystem::path& path, bool may_replace) {
  const std::string prefix = "can't create the document: ";
  // Word unless the extension is "odt" in any case.
  DocFormat format = DocFormat::Word;
  const std::string name = path.filename().native();
  if (auto extension = split_file_name(name).extension) {
    if (ascii_lower(*extension) == "odt") format = DocFormat::Writer;
  }

  // A fresh temporary file of our own next to the target, so a failed write leaves no
  // half-made document under the user's name.
  std::filesystem::path temporary;
  UniqueFd out;
  // O_EXCL makes open fail with EEXIST when the name is taken, and the loop then tries the next
  // number. O_NOFOLLOW refuses a symbolic link at that name. Any other error ends the attempt at
  // once.
  for (int n = 1; n <= kMaxTemporaryTries && !out.valid(); ++n) {
    std::string name = path.filename().native() + ".brindlewick-new";
    if (n > 1) name += "-" + std::to_string(n);
    temporary = path.parent_path() / name;
    out = UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid() && errno != EEXIST) return fail(prefix + os_error_text(errno));
  }
  // When all 100 names are taken, the failure is reported as EEXIST.
  if (!out.valid()) return fail(prefix + os_error_text(EEXIST));

  Status written = write_package(out.get(), format);
  // fsync comes before the move, so the bytes are on disk before the target name points at them.
  if (written && ::fsync(out.get()) != 0) written = fail("i/o error: " + os_error_text(errno));
  if (written) {
    Status closed = out.close();
    if (!closed) written = fail("i/o error: " + closed.error());
  }
  if (written) {
    Status moved = move_into_place(temporary, path, may_replace);
    if (!moved) {
      // An EEXIST from the no-replace rename or from the link becomes the "already exists"
      // message, without the prefix.
      written = moved.error().starts_with(os_error_text(EEXIST)) ? fail(already_exists(path))
                                                                 : fail(prefix + moved.error());
    }
  }
  if (!written) {
    // Closes the descriptor, if it is still open, before the temporary file is removed.
    out = UniqueFd();
    ::unlink(temporary.c_str());
    return written;
  }
  // Syncs the folder so that the rename itself is kept.
  sync_folder(path.parent_path());
  return Status::success();
}

Result<std::optional<std::filesystem::path>> new_doc(DocDialogs& dialogs) {
  auto answer = dialogs.save_file(
      "Make a new document for your notes (.docx = Word, .odt = Writer)", "Phone notes.docx",
      {{"Word document", {"docx"}}, {"Writer document", {"odt"}}});
  if (!answer) return std::optional<std::filesystem::path>();
  std::filesystem::path chosen(*answer);
  std::filesystem::path path = new_doc_path(chosen);
  // The dialog only asked about replacing the name it showed, not one we changed.
  bool renamed = path != chosen;
  // A name this code changed is refused when it exists, and write_new_document gets may_replace
  // false for it.
  if (renamed && path_exists(path)) return fail(already_exists(path));
  if (path_exists(path) && document_is_open(path)) {
    return fail("That document is open in Word or Writer - close it first");
  }
  Status made = write_new_document(path, !renamed);
  if (!made) return Failure{made.error()};
  return std::optional<std::filesystem::path>(path);
}

std::optional<std::string> choose_doc(DocDialogs& dialogs) {
  return dialogs.open_file("The document your notes go into (Word .docx or Writer .odt)",
                           {{"Word or Writer document", {"docx", "odt"}}});
}

}  // namespace bw
