/*
 * Turns a batch into WordprocessingML text. batch_fragment walks the batch's notes, note_lines
 * chooses what each note shows, and the paragraph and heading functions passed in wrap each line.
 * For Word these are docx_paragraph and docx_heading, which build runs through docx_runs and
 * escape text through docx_escape. All output is put together as strings.
 */
#include "document/docx_fragment.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace bw {
namespace {

constexpr std::string_view EN_DASH = "\xE2\x80\x93";
constexpr std::string_view BOX_OPEN = "\xE2\x98\x90";    // U+2610
constexpr std::string_view BOX_TICKED = "\xE2\x98\x92";  // U+2612

// Characters of XML 1.0 from U+0020 up; U+FFFE and U+FFFF are not characters there.
bool is_xml_char_from_space(char32_t c) {
  // Below U+0020 only TAB is allowed, and docx_escape handles TAB before it calls this, so every
  // other control character, CR and LF included, is dropped.
  return c >= 0x20 && c != 0xFFFE && c != 0xFFFF;
}

struct NoteLines {
  std::string heading;
  std::vector<std::string> lines;
};

// What a note shows, the same in both formats.
NoteLines note_lines(const Note& note) {
  NoteLines out;
  const bool is_list = note.kind == "list";
  const std::string_view title = trim_white_space(note.title);
  // A title that is blank after trimming falls back to the default; for example, title "  " on
  // kind "list" gives "Checklist".
  out.heading = !title.empty() ? std::string(title) : is_list ? "Checklist" : "Note";
  if (is_list) {
    for (const Item& item : note.items) {
      const std::string_view t = trim_white_space(item.t);
      // Items that are blank after trimming are left out. A ticked item "milk" becomes the ticked
      // box, a space and "milk".
      if (t.empty()) continue;
      std::string line(item.done ? BOX_TICKED : BOX_OPEN);
      line += ' ';
      line += t;
      out.lines.push_back(std::move(line));
    }
  }
  const std::string_view trimmed = trim_white_space(note.text);
  if (trimmed.empty()) return out;
  // Only the end is trimmed: the first line keeps its leading blanks.
  const std::string_view text = note.text;
  // rest runs from the start of note.text to the end of the trimmed text. The length is a pointer
  // distance, which works because trimmed views note.text. For "  a\nb \n" it is "  a\nb".
  std::string_view rest =
      text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view piece = rest.substr(0, lf);
    if (lf != std::string_view::npos && !piece.empty() && piece.back() == '\r') {
      piece.remove_suffix(1);  // CR LF is one break; a lone CR is no break
    }
    // Empty pieces are kept, so a blank line between paragraphs gives an empty line, which
    // docx_paragraph turns into "<w:p/>".
    out.lines.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

std::string docx_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char ch = text[pos];
    switch (ch) {
      case '"':
        out += "&quot;";
        ++pos;
        continue;
      case '&':
        out += "&amp;";
        ++pos;
        continue;
      case '<':
        out += "&lt;";
        ++pos;
        continue;
      case '>':
        out += "&gt;";
        ++pos;
        continue;
      case '\t':
        out += '\t';
        ++pos;
        continue;
      default:
        break;
    }
    char32_t c = 0;
    // decode_utf8 returns the byte length of one well-formed character, or 0.
    const std::size_t size = decode_utf8(text, pos, c);
    if (size == 0) {
      ++pos;  // ill-formed byte: dropped, the bytes after it are judged afresh
      continue;
    }
    // Allowed characters are copied as their original bytes, not re-encoded.
    if (is_xml_char_from_space(c)) out.append(text.substr(pos, size));
    pos += size;
  }
  return out;
}

std::string docx_runs(std::string_view line, std::string_view run_properties) {
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t tab = line.find('\t');
    const std::string_view piece = line.substr(0, tab);
    // A tab run goes between pieces. "a\tb" gives a text run, a tab run and a text run; a leading
    // tab gives a tab run first, with no empty text run before it.
    if (!first) {
      out += "<w:r>";
      out += run_properties;
      out += "<w:tab/></w:r>";
    }
    first = false;
    if (!piece.empty()) {
      out += "<w:r>";
      out += run_properties;
      // xml:space="preserve" keeps each piece's leading and trailing blanks.
      out += "<w:t xml:space=\"preserve\">";
      out += docx_escape(piece);
      out += "</w:t></w:r>";
    }
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return out;
}

std::string docx_paragraph(std::string_view line) {
  // Lines of spaces only become an empty paragraph with no runs.
  if (trim_white_space(line).empty()) return "<w:p/>";
  return "<w:p>" + docx_runs(line, "") + "</w:p>";
}

std::string docx_heading(int level, std::string_view text) {
  // Level 2 gets 280 twentieths of a point of space before, size 30 half-points and a colour.
  // Other levels get 180 and 24, with no colour.
  const bool batch = level == 2;
  const std::string_view before = batch ? "280" : "180";
  const std::string_view size = batch ? "30" : "24";
  const std::string_view colour = batch ? "<w:color w:val=\"1D4F91\"/>" : "";
  std::string run_properties = "<w:rPr><w:b/>";
  run_properties += colour;
  run_properties += "<w:sz w:val=\"";
  run_properties += size;
  run_properties += "\"/></w:rPr>";

  std::string out = "<w:p><w:pPr><w:keepNext/><w:spacing w:before=\"";
  out += before;
  out += "\" w:after=\"80\"/><w:outlineLvl w:val=\"";
  // The outline level is zero-based, so level 2 is written as 1 and level 3 as 2.
  out += std::to_string(level - 1);
  out += "\"/></w:pPr>";
  out += docx_runs(text, run_properties);
  out += "</w:p>";
  return out;
}

std::string batch_fragment(const Batch& batch, ParagraphMarkup paragraph, HeadingMarkup heading) {
  // The batch opens with an empty paragraph, ahead of its heading.
  std::string out = paragraph("");
  std::string batch_heading = "Phone notes ";
  batch_heading += EN_DASH;
  batch_heading += ' ';
  batch_heading += batch.when;
  out += heading(2, batch_heading);
  for (const Note& note : batch.notes) {
    const NoteLines shown = note_lines(note);
    out += heading(3, shown.heading);
    for (const std::string& line : shown.lines) out += paragraph(line);
  }
  return out;
}

std::string docx_fragment(const Batch& batch) {
  return batch_fragment(batch, docx_paragraph, docx_heading);
}

}  // namespace bw
