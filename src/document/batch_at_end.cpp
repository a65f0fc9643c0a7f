#include "document/batch_at_end.h"

#include <optional>
#include <string>
#include <string_view>

#include "document/docx_fragment.h"
#include "document/file_io.h"
#include "document/insert.h"
#include "document/odt_fragment.h"
#include "document/zip_package.h"

namespace bw {

Result<bool> batch_at_end(const std::filesystem::path& document, const Batch& batch) {
  const std::string prefix = "can't open the document: ";
  auto opened = open_for_reading(document);
  if (!opened) return fail(prefix + opened.error());
  auto reader = ZipReader::open(std::move(*opened));
  if (!reader) return false;
  // The package tells its format: a link's name need not carry the target's extension.
  const ZipEntry* part = reader->find("word/document.xml");
  const bool word = part != nullptr;
  if (!word) part = reader->find("content.xml");
  if (part == nullptr) return false;
  auto text = reader->read(*part);
  if (!text) return fail(prefix + text.error());

  const std::string fragment = word ? docx_fragment(batch) : odt_fragment(batch);
  // Where the next batch would go is where this one ends, if it went in last.
  const std::optional<TextEdit> end =
      word ? docx_fragment_edit(*text, "") : odt_fragment_edit(*text, "");
  if (!end || end->skip != 0 || end->at < fragment.size()) return false;
  return std::string_view(*text).substr(end->at - fragment.size(), fragment.size()) == fragment;
}

}  // namespace bw
