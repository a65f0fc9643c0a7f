/*
 * Reads the plain text of each paragraph out of a Word document.xml or Writer content.xml with a
 * small hand-written XML scanner and hands each paragraph to a callback. read_text_paragraphs
 * finds each '<' and passes the text between tags and CDATA to Reader::characters, start tags
 * split by parse_start_tag to Reader::start, and end tags to Reader::end. It steps over comments,
 * processing instructions and declarations. Reader keeps the namespace bindings in scope, so
 * element names resolve to namespace URIs. It also keeps a stack of open elements with their
 * kinds, a stack of paragraphs being built, and a count of open skipped elements (notes,
 * numbering, tracked changes, annotations, drawings) whose text is left out. Markup that is cut
 * short or a start tag it cannot split ends the scan quietly, after the paragraphs already passed
 * on.
 */
#include "document/text_paragraphs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/text.h"

namespace bw {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// Equals 1,048,576, the most blanks that text:s elements add to one paragraph.
constexpr std::size_t kMostBlanks = 1u << 20;

// Compared after prefix resolution, so any prefix bound to these URIs is recognised.
constexpr std::string_view kWord = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kDraw = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";

// A skipped element hides its whole subtree. word_text is a Word text element, the only place
// whose character data counts in a Word paragraph.
enum class Kind { other, skipped, paragraph, run, word_text };

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Character data with its references resolved; an unknown or broken one stays as written.
void append_decoded(std::string& out, std::string_view data) {
  // For example, "a&lt;b" gives "a<b" and "&#65;" gives code 65 as UTF-8. "&nbsp;", "&#X41;" (only
  // lowercase x marks hex), or a lone "&" with no ';' keep their '&', and the rest is read again
  // as text.
  while (!data.empty()) {
    const std::size_t amp = data.find('&');
    out += data.substr(0, amp);
    if (amp == npos) return;
    data.remove_prefix(amp);
    const std::size_t semi = data.find(';');
    const std::string_view name = data.substr(1, semi == npos ? 0 : semi - 1);
    char32_t code = 0;
    bool known = true;
    if (name == "amp") {
      code = '&';
    } else if (name == "lt") {
      code = '<';
    } else if (name == "gt") {
      code = '>';
    } else if (name == "quot") {
      code = '"';
    } else if (name == "apos") {
      code = '\'';
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      // At most 8 digits keep the value inside 32 bits before the 0x10FFFF check.
      known = !digits.empty() && digits.size() <= 8;
      for (char d : digits) {
        const int value = d >= '0' && d <= '9'          ? d - '0'
                          : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                          : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                        : -1;
        if (value < 0) known = false;
        code = code * (hex ? 16 : 10) + static_cast<char32_t>(value < 0 ? 0 : value);
      }
      known = known && code <= 0x10FFFF;
    } else {
      known = false;
    }
    if (!known) {
      out += '&';
      data.remove_prefix(1);
      continue;
    }
    append_utf8(out, code);
    data.remove_prefix(semi + 1);
  }
}

struct Paragraph {
  std::string text;
  bool writer = false;
  bool after_blank = true;  // Writer drops blanks at the start and after a blank
  // Set only by a collapsed blank, so end() removes one trailing blank but keeps a tab, a line
  // break or text:s blanks at the end.
  bool ends_in_plain_blank = false;
};

struct Open {
  Kind kind;
  std::size_t bindings;  // namespace declarations in scope before this element's own
};

struct Attribute {
  std::string_view name;
  std::string_view value;
};

class Reader {
 public:
  // Keeps the callback by reference; it must outlive the reader, as it does inside
  // read_text_paragraphs.
  explicit Reader(const std::function<void(std::string&&)>& each) : each_(each) {}

  void start(std::string_view name, const std::vector<Attribute>& attributes, bool empty) {
    // An element's own xmlns declarations are bound before its name is resolved, so they apply to
    // that name. Inside a skipped subtree every element is "other", so only the outer skipped
    // element changes the count, and each end() undoes its own start.
    const std::size_t before = bindings_.size();
    for (const Attribute& a : attributes) {
      if (a.name == "xmlns") bindings_.emplace_back("", a.value);
      if (a.name.starts_with("xmlns:")) bindings_.emplace_back(a.name.substr(6), a.value);
    }
    Kind kind = skipping_ > 0 ? Kind::other : kind_of(name, attributes);
    if (kind == Kind::skipped) ++skipping_;
    if (kind == Kind::paragraph)
      paragraphs_.push_back(Paragraph{.text = {}, .writer = writer_element_});
    open_.push_back(Open{kind, before});
    if (empty) end();
  }

  void end() {
    // Closes the innermost open element whatever name the end tag carries. A stray end tag with
    // nothing open is ignored.
    if (open_.empty()) return;
    const Open top = open_.back();
    open_.pop_back();
    bindings_.resize(top.bindings);
    if (top.kind == Kind::skipped) --skipping_;
    if (top.kind != Kind::paragraph) return;
    Paragraph& p = paragraphs_.back();
    // Only an outermost paragraph goes to the callback. A paragraph nested in another keeps its
    // own text and is dropped here, without adding to the outer one.
    if (paragraphs_.size() == 1) {
      // For example, a Writer "<text:p>  a  b </text:p>" drops the leading blanks, keeps one blank
      // between "a" and "b", and loses the trailing blank here, giving "a b".
      if (p.ends_in_plain_blank) p.text.pop_back();
      each_(std::move(p.text));
    }
    paragraphs_.pop_back();
  }

  void characters(std::string_view data, bool verbatim) {
    // Text outside any paragraph or inside a skipped element is ignored.
    if (skipping_ > 0 || paragraphs_.empty() || open_.empty()) return;
    Paragraph& p = paragraphs_.back();
    if (!p.writer) {
      // Word text is copied as it stands, blanks included, and only when the innermost open
      // element is a text element.
      if (open_.back().kind != Kind::word_text) return;
      if (verbatim) {
        p.text += data;
      } else {
        append_decoded(p.text, data);
      }
      return;
    }
    std::string decoded;
    if (verbatim) {
      decoded = data;
    } else {
      append_decoded(decoded, data);
    }
    for (char c : decoded) {
      // Writer collapses each run of blanks, tab, CR and LF into one space. A tab, line break or
      // text:s already added clears after_blank, so a blank right after one of them is kept.
      if (is_blank(c)) {
        if (p.after_blank) continue;
        p.text += ' ';
        p.after_blank = true;
        p.ends_in_plain_blank = true;
      } else {
        add(p, std::string_view(&c, 1));
      }
    }
  }

 private:
  static void add(Paragraph& p, std::string_view text) {
    p.text += text;
    p.after_blank = false;
    p.ends_in_plain_blank = false;
  }

  std::string_view uri_of(std::string_view prefix) const {
    // Searched from the newest binding, so an inner declaration hides an outer one. An unbound
    // prefix gives an empty view, which matches no namespace.
    for (auto at = bindings_.rbegin(); at != bindings_.rend(); ++at) {
      if (at->first == prefix) return at->second;
    }
    return {};
  }

  // The namespace and local part of a qualified name.
  std::pair<std::string_view, std::string_view> resolve(std::string_view name) const {
    const std::size_t colon = name.find(':');
    if (colon == npos) return {uri_of(""), name};
    return {uri_of(name.substr(0, colon)), name.substr(colon + 1)};
  }

  // Besides choosing the kind, this records whether the last element was in the Word or Writer
  // text namespace, which gives a new paragraph its writer flag. It also appends the tab, line
  // break and blank elements to the innermost paragraph.
  Kind kind_of(std::string_view name, const std::vector<Attribute>& attributes) {
    const auto [uri, local] = resolve(name);
    Paragraph* p = paragraphs_.empty() ? nullptr : &paragraphs_.back();
    if (uri == kWord || uri == kWordStrict) {
      writer_element_ = false;
      if (local == "p") return Kind::paragraph;
      if (local == "r") return Kind::run;
      if (local == "t") return Kind::word_text;
      // Tabs also stand in paragraph properties as tab stops; only a run's own are text.
      const bool in_run = !open_.empty() && open_.back().kind == Kind::run;
      if (p != nullptr && in_run && local == "tab") add(*p, "\t");
      if (p != nullptr && in_run && (local == "br" || local == "cr")) add(*p, "\n");
      return Kind::other;
    }
    if (uri == kText) {
      writer_element_ = true;
      if (local == "p" || local == "h") return Kind::paragraph;
      if (local == "note" || local == "number" || local == "tracked-changes") return Kind::skipped;
      if (p == nullptr) return Kind::other;
      if (local == "tab") add(*p, "\t");
      if (local == "line-break") add(*p, "\n");
      // A count is a few bytes that can stand for millions: blanks stop at a bound no line reaches.
      if (local == "s") {
        // For example, at 1,048,570 bytes of text, c="100" adds only 6 blanks, and at or past the
        // cap it adds none.
        const std::size_t room = p->text.size() < kMostBlanks ? kMostBlanks - p->text.size() : 0;
        add(*p, std::string(std::min(space_count(attributes), room), ' '));
      }
      return Kind::other;
    }
    if (uri == kOffice && local == "annotation") return Kind::skipped;
    if (uri == kDraw) return Kind::skipped;
    return Kind::other;
  }

  // Reads text:c as decimal digits, capped at kMostBlanks. A missing attribute, a non-digit, an
  // empty value or zero counts as one blank.
  std::size_t space_count(const std::vector<Attribute>& attributes) const {
    for (const Attribute& a : attributes) {
      const auto [uri, local] = resolve(a.name);
      if (uri != kText || local != "c") continue;
      std::size_t count = 0;
      for (char d : a.value) {
        if (d < '0' || d > '9') return 1;
        count = std::min(count * 10 + static_cast<std::size_t>(d - '0'), kMostBlanks);
      }
      return count == 0 ? 1 : count;
    }
    return 1;
  }

  const std::function<void(std::string&&)>& each_;
  // Views into the XML text being read, which outlives the reader, so they stay valid after each
  // tag's attribute list is cleared.
  std::vector<std::pair<std::string_view, std::string_view>> bindings_;
  std::vector<Open> open_;
  std::vector<Paragraph> paragraphs_;
  std::size_t skipping_ = 0;
  bool writer_element_ = false;
};

// The name and attributes of the start tag between `<` and `>` (both left out).
bool parse_start_tag(std::string_view tag, std::string_view& name,
                     std::vector<Attribute>& attributes) {
  // For example, `w:t xml:space="preserve"` gives the name "w:t" and one attribute. A missing '='
  // or quote, an unclosed value or an empty name returns false.
  attributes.clear();
  std::size_t at = 0;
  while (at < tag.size() && !is_blank(tag[at])) ++at;
  name = tag.substr(0, at);
  while (true) {
    while (at < tag.size() && is_blank(tag[at])) ++at;
    if (at >= tag.size()) return !name.empty();
    const std::size_t start = at;
    while (at < tag.size() && tag[at] != '=' && !is_blank(tag[at])) ++at;
    const std::string_view attribute = tag.substr(start, at - start);
    while (at < tag.size() && is_blank(tag[at])) ++at;
    if (at >= tag.size() || tag[at] != '=') return false;
    ++at;
    while (at < tag.size() && is_blank(tag[at])) ++at;
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) return false;
    const std::size_t close = tag.find(tag[at], at + 1);
    if (close == npos) return false;
    attributes.push_back(Attribute{attribute, tag.substr(at + 1, close - at - 1)});
    at = close + 1;
  }
}

// Where the markup that starts at `at` with `open` ends, past `close`; npos when cut short.
std::size_t past(std::string_view xml, std::size_t at, std::string_view open,
                 std::string_view close) {
  // The search starts after the opener, so for example "<!-->" does not close on its own
  // characters.
  const std::size_t end = xml.find(close, at + open.size());
  return end == npos ? npos : end + close.size();
}

}  // namespace

// Attribute views point into `xml`, and the one vector is reused for every start tag.
void read_text_paragraphs(std::string_view xml, const std::function<void(std::string&&)>& each) {
  Reader reader(each);
  std::vector<Attribute> attributes;
  std::size_t at = 0;
  while (at < xml.size()) {
    const std::size_t lt = xml.find('<', at);
    // Text before the next tag, or to the end when no '<' is left, goes to the reader undecoded.
    reader.characters(xml.substr(at, lt == npos ? npos : lt - at), false);
    if (lt == npos) return;
    const std::string_view rest = xml.substr(lt);
    std::size_t next = npos;
    if (rest.starts_with("<!--")) {
      next = past(xml, lt, "<!--", "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = past(xml, lt, "<![CDATA[", "]]>");
      // 9 is the length of "<![CDATA["; the 3 leaves out "]]>". The contents are taken verbatim,
      // with no reference decoding.
      if (next != npos) reader.characters(xml.substr(lt + 9, next - 3 - lt - 9), true);
    } else if (rest.starts_with("<?")) {
      next = past(xml, lt, "<?", "?>");
    } else if (rest.starts_with("<!")) {
      const std::size_t subset = xml.find('[', lt);
      const std::size_t close = xml.find('>', lt);
      // A '[' before the first '>' is taken as an internal subset, and the scan resumes after
      // "]>".
      next = subset < close ? past(xml, subset, "[", "]>") : past(xml, lt, "<!", ">");
    } else if (rest.starts_with("</")) {
      next = past(xml, lt, "</", ">");
      if (next != npos) reader.end();
    } else {
      // A '>' may stand inside a quoted attribute value.
      char quote = 0;
      std::size_t end = lt + 1;
      for (; end < xml.size(); ++end) {
        const char c = xml[end];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (end >= xml.size()) return;
      // A '/' just before '>' marks an empty element, which start() closes at once.
      const bool empty = xml[end - 1] == '/';
      std::string_view name;
      const std::string_view inside = xml.substr(lt + 1, end - lt - 1 - (empty ? 1 : 0));
      // A start tag it cannot split ends the whole scan.
      if (!parse_start_tag(inside, name, attributes)) return;
      reader.start(name, attributes, empty);
      next = end + 1;
    }
    if (next == npos) return;
    at = next;
  }
}

}  // namespace bw
