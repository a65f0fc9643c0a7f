/*
 * Works out which namespace declarations must be inserted into the root start tag of content.xml.
 * It skips the prolog to find the root element, then reads that tag's attribute names. For each of
 * four fixed prefixes, it checks whether the added texts mention "prefix:" while the root lacks an
 * "xmlns:prefix" attribute, and if so queues a declaration. All such declarations go into one
 * insertion placed right after the root element's name, so the root's existing attributes follow
 * them unchanged.
 */
#include "document/writer_namespaces.h"

#include <cstddef>
#include <string>

namespace bw {
namespace {

struct Namespace {
  std::string_view prefix;
  std::string_view uri;
};

// The order of this table is the order in which missing declarations appear in the inserted text.
constexpr Namespace kWriterNamespaces[] = {
    {"office", "urn:oasis:names:tc:opendocument:xmlns:office:1.0"},
    {"style", "urn:oasis:names:tc:opendocument:xmlns:style:1.0"},
    {"text", "urn:oasis:names:tc:opendocument:xmlns:text:1.0"},
    {"fo", "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"},
};

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Where the root element's start tag begins: past a byte order mark, the XML declaration,
// processing instructions, comments and a document type declaration.
std::size_t root_start(std::string_view text) {
  // A UTF-8 byte order mark is three bytes and can only come first, so it is skipped once before
  // the loop.
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (true) {
    at = skip_blanks(text, at);
    std::string_view rest = text.substr(std::min(at, text.size()));
    std::size_t end = npos;
    // Each branch below sets end just past its construct. When the closing text is absent, end
    // stays npos and the search gives up, since no root can follow.
    if (rest.starts_with("<?")) {
      end = text.find("?>", at + 2);
      if (end != npos) end += 2;
    } else if (rest.starts_with("<!--")) {
      end = text.find("-->", at + 4);
      if (end != npos) end += 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      std::size_t close = text.find('>', at);
      std::size_t subset = text.find('[', at);
      // An internal subset in brackets may hold '>' of its own, as in <!DOCTYPE a [<!ENTITY x
      // "y">]>, so the closing '>' is looked for only after the ']'.
      if (subset != npos && subset < close) close = text.find("]", subset);
      if (close != npos) close = text.find('>', close);
      if (close != npos) end = close + 1;
    } else if (rest.starts_with("<")) {
      return at;
    } else {
      // Anything but markup or blanks before the root element means there is no root to find.
      return npos;
    }
    if (end == npos) return npos;
    at = end;
  }
}

// The attribute names of the start tag whose name ends at `at`; none when the tag is cut short.
std::optional<std::vector<std::string_view>> attribute_names(std::string_view text,
                                                             std::size_t at) {
  std::vector<std::string_view> names;
  while (true) {
    at = skip_blanks(text, at);
    if (at >= text.size()) return std::nullopt;
    // Either end of the tag returns the names gathered so far; a tag with no attributes gives an
    // empty list rather than nullopt.
    if (text[at] == '>' || text.substr(at).starts_with("/>")) return names;
    std::size_t name_start = at;
    while (at < text.size() && !is_blank(text[at]) && text[at] != '=' && text[at] != '>' &&
           text[at] != '/') {
      ++at;
    }
    std::string_view name = text.substr(name_start, at - name_start);
    at = skip_blanks(text, at);
    // A name with no '=' after it, or an empty name, cannot be read as an attribute, so the tag
    // counts as cut short.
    if (name.empty() || at >= text.size() || text[at] != '=') return std::nullopt;
    at = skip_blanks(text, at + 1);
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    // The value ends at the next quote of the same kind that opened it, so a value may contain the
    // other kind of quote.
    std::size_t close = text.find(text[at], at + 1);
    if (close == npos) return std::nullopt;
    names.push_back(name);
    at = close + 1;
  }
}

bool uses_prefix(const std::vector<TextEdit>& added, std::string_view prefix) {
  // This is a plain substring search: "prefix:" anywhere in a text counts, whether in an element
  // name, an attribute name or a value.
  const std::string qualified = std::string(prefix) + ":";
  for (const TextEdit& edit : added) {
    if (edit.text.find(qualified) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<TextEdit> writer_namespaces_edit(std::string_view content,
                                               const std::vector<TextEdit>& added) {
  std::size_t start = root_start(content);
  if (start == npos) return std::nullopt;
  std::size_t name_end = start + 1;
  // The root's name runs from just after '<' to the first blank, '>' or '/'.
  while (name_end < content.size() && !is_blank(content[name_end]) && content[name_end] != '>' &&
         content[name_end] != '/') {
    ++name_end;
  }
  // A '<' followed directly by a blank, '>' or '/' has no element name.
  if (name_end == start + 1) return std::nullopt;
  auto names = attribute_names(content, name_end);
  if (!names) return std::nullopt;

  std::string declarations;
  for (const Namespace& ns : kWriterNamespaces) {
    if (!uses_prefix(added, ns.prefix)) continue;
    const std::string attribute = "xmlns:" + std::string(ns.prefix);
    bool declared = false;
    // Only an exact "xmlns:prefix" attribute counts as declared; a default namespace or the same
    // URI under another prefix does not.
    for (std::string_view name : *names) declared = declared || name == attribute;
    if (declared) continue;
    // Each declaration begins with a space. For example, if the added text uses text:p, inserting
    // ` xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"` right after the root's name
    // keeps it separated from the name and from the attributes that follow.
    declarations += " " + attribute + "=\"" + std::string(ns.uri) + "\"";
  }
  if (declarations.empty()) return std::nullopt;
  return TextEdit{name_end, 0, std::move(declarations)};
}

}  // namespace bw
