#include "document/odt_fragment.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.h"
#include "document/docx_fragment.h"

namespace bw {
namespace {

constexpr std::string_view EMPTY_STANDARD = "<text:p text:style-name=\"Standard\"/>";

// Whether a plain blank written next would be dropped by readers: nothing written yet, or the
// last character is a CR or LF, which readers take as white space.
bool after_white_space(std::string_view content) {
  return content.empty() || content.back() == '\r' || content.back() == '\n';
}

}  // namespace

// TAB, LF and CR are single bytes never found inside a longer UTF-8 sequence, so the text is cut
// at them and the pieces between share the Word escape (same entities, same dropped characters).
std::string odt_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t cut = text.find_first_of("\t\n\r");
    out += docx_escape(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    if (text[cut] == '\t') {
      out += "<text:tab/>";
    } else {
      out += text[cut];
    }
    text.remove_prefix(cut + 1);
  }
  return out;
}

std::string odt_paragraph(std::string_view line) {
  if (trim_white_space(line).empty()) return std::string(EMPTY_STANDARD);
  std::string content;
  std::size_t blanks = 0;
  // Blanks are one byte, so runs of other bytes can be escaped whole.
  while (!line.empty()) {
    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    if (!word.empty()) {
      // Readers drop a plain blank at the start of a paragraph and after a CR or LF (white space
      // to them), so there the whole run goes into <text:s/>.
      const std::size_t plain = blanks >= 1 && !after_white_space(content) ? 1 : 0;
      if (plain == 1) content += ' ';
      if (blanks > plain) {
        content += "<text:s text:c=\"";
        content += std::to_string(blanks - plain);
        content += "\"/>";
      }
      blanks = 0;
      content += odt_escape(word);
    }
    if (blank == std::string_view::npos) break;
    ++blanks;
    line.remove_prefix(blank + 1);
  }
  return "<text:p text:style-name=\"Standard\">" + content + "</text:p>";
}

std::string odt_heading(int level, std::string_view text) {
  const std::string digits = std::to_string(level);
  return "<text:h text:style-name=\"Brindlewick_H" + digits + "\" text:outline-level=\"" + digits +
         "\">" + odt_escape(text) + "</text:h>";
}

std::string odt_fragment(const Batch& batch) {
  return batch_fragment(batch, odt_paragraph, odt_heading);
}

std::optional<TextEdit> writer_styles_edit(std::string_view content) {
  constexpr std::string_view close_tag = "</office:automatic-styles>";
  constexpr std::string_view empty_tag = "<office:automatic-styles/>";
  constexpr std::string_view open_tag = "<office:automatic-styles>";

  if (const std::size_t at = content.find(close_tag); at != std::string_view::npos) {
    return TextEdit{at, 0, std::string(WRITER_HEADING_STYLES)};
  }
  const std::string wrapped =
      std::string(open_tag) + std::string(WRITER_HEADING_STYLES) + std::string(close_tag);
  if (const std::size_t at = content.find(empty_tag); at != std::string_view::npos) {
    return TextEdit{at, empty_tag.size(), wrapped};
  }
  if (const std::size_t at = content.find("<office:body"); at != std::string_view::npos) {
    return TextEdit{at, 0, wrapped};
  }
  return std::nullopt;
}

std::string add_writer_styles(std::string_view as_read, std::string_view with_fragment) {
  if (as_read.find("Brindlewick_H2") != std::string_view::npos) return std::string(with_fragment);
  auto edit = writer_styles_edit(with_fragment);
  if (!edit) return std::string(with_fragment);
  return apply_edits(with_fragment, {std::move(*edit)});
}

}  // namespace bw
