#include "core/json_write.h"

#include <cstdint>
#include <string>

#include "core/json_utf8.h"

namespace bw {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Ill-formed bytes would make the whole file unreadable later; write U+FFFD instead.
      const std::size_t len = utf8_sequence_length(text.substr(i));
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

namespace {

void append_value(std::string& out, bool flag) {
  out += flag ? "true" : "false";
}
void append_value(std::string& out, std::uint64_t n) {
  out += std::to_string(n);
}
void append_value(std::string& out, std::int64_t n) {
  out += std::to_string(n);
}
void append_value(std::string& out, const std::string& text) {
  append_json_string(out, text);
}

// ---- Pretty form: two blanks per level; `level` is the indent of the value's own line. ----

void new_line(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(2 * level), ' ');
}

// Writes "{" now, the members as they are given, and the closing "}" on a line of its own when it
// goes out of scope.
class PrettyObject {
 public:
  PrettyObject(std::string& out, int level) : out_(out), level_(level) { out_ += '{'; }
  ~PrettyObject() {
    new_line(out_, level_);
    out_ += '}';
  }
  PrettyObject(const PrettyObject&) = delete;
  PrettyObject& operator=(const PrettyObject&) = delete;

  // Starts a member and returns the level its value is written at.
  int key(std::string_view name) {
    if (members_++) out_ += ',';
    new_line(out_, level_ + 1);
    append_json_string(out_, name);
    out_ += ": ";
    return level_ + 1;
  }

  template <class T>
  void field(std::string_view name, const T& value) {
    key(name);
    append_value(out_, value);
  }

 private:
  std::string& out_;
  int level_;
  int members_ = 0;
};

void append_pretty(std::string& out, int level, const Item& item);
void append_pretty(std::string& out, int level, const Note& note);
void append_pretty(std::string& out, int level, const Batch& b);
void append_pretty(std::string& out, int level, const LogLine& l);
void append_pretty(std::string& out, int level, const InNote& e);
void append_pretty(std::string& out, int level, const OutNote& e);
void append_pretty(std::string& out, int level, std::uint64_t n) {
  append_value(out, n);
}

template <class T>
void append_pretty(std::string& out, int level, const std::vector<T>& list) {
  out += '[';
  if (list.empty()) {
    out += ']';
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    new_line(out, level + 1);
    append_pretty(out, level + 1, list[i]);
  }
  new_line(out, level);
  out += ']';
}

void append_pretty(std::string& out, int level, const Item& item) {
  PrettyObject o(out, level);
  o.field("t", item.t);
  o.field("done", item.done);
}

void append_pretty(std::string& out, int level, const Note& note) {
  PrettyObject o(out, level);
  o.field("title", note.title);
  o.field("kind", note.kind);
  o.field("text", note.text);
  append_pretty(out, o.key("items"), note.items);
}

void append_pretty(std::string& out, int level, const Settings& s) {
  PrettyObject o(out, level);
  o.field("doc", s.doc);
  o.field("pin", s.pin);
  o.field("autostart", s.autostart);
  o.field("linked", s.linked);
  o.field("auto_add", s.auto_add);
  o.field("relay_box", s.relay_box);
  o.field("relay_key", s.relay_key);
  o.field("relay_out", s.relay_out);
}

void append_pretty(std::string& out, int level, const Batch& b) {
  PrettyObject o(out, level);
  o.field("when", b.when);
  append_pretty(out, o.key("notes"), b.notes);
  append_pretty(out, o.key("ids"), b.ids);
}

void append_pretty(std::string& out, int level, const LogLine& l) {
  PrettyObject o(out, level);
  o.field("ts", l.ts);
  o.field("n", l.n);
  o.field("status", l.status);
  o.field("msg", l.msg);
}

void append_pretty(std::string& out, int level, const InNote& e) {
  PrettyObject o(out, level);
  o.field("id", e.id);
  o.field("ts", e.ts);
  o.field("received", e.received);
  o.field("via", e.via);
  append_pretty(out, o.key("note"), e.note);
  o.field("added", e.added);
}

void append_pretty(std::string& out, int level, const OutNote& e) {
  PrettyObject o(out, level);
  o.field("uid", e.uid);
  o.field("ts", e.ts);
  append_pretty(out, o.key("note"), e.note);
  o.field("claude", e.claude);
  o.field("posted", e.posted);
}

template <class T>
std::string pretty(const T& value) {
  std::string out;
  append_pretty(out, 0, value);
  return out;
}

// ---- Compact form: no white space at all. ----

class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) { out_ += '{'; }
  ~CompactObject() { out_ += '}'; }
  CompactObject(const CompactObject&) = delete;
  CompactObject& operator=(const CompactObject&) = delete;

  std::string& key(std::string_view name) {
    if (members_++) out_ += ',';
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }

  template <class T>
  void field(std::string_view name, const T& value) {
    append_value(key(name), value);
  }

 private:
  std::string& out_;
  int members_ = 0;
};

}  // namespace

std::string to_pretty_json(const Settings& settings) {
  return pretty(settings);
}
std::string to_pretty_json(const std::vector<Batch>& list) {
  return pretty(list);
}
std::string to_pretty_json(const std::vector<LogLine>& list) {
  return pretty(list);
}
std::string to_pretty_json(const std::vector<InNote>& list) {
  return pretty(list);
}
std::string to_pretty_json(const std::vector<OutNote>& list) {
  return pretty(list);
}

void append_compact(std::string& out, const Item& item) {
  CompactObject o(out);
  o.field("t", item.t);
  o.field("done", item.done);
}

void append_compact(std::string& out, const Note& note) {
  CompactObject o(out);
  o.field("title", note.title);
  o.field("kind", note.kind);
  o.field("text", note.text);
  append_compact(o.key("items"), note.items);
}

void append_compact(std::string& out, const InNote& entry) {
  CompactObject o(out);
  o.field("id", entry.id);
  o.field("ts", entry.ts);
  o.field("received", entry.received);
  o.field("via", entry.via);
  append_compact(o.key("note"), entry.note);
  o.field("added", entry.added);
}

void append_compact(std::string& out, const OutNote& entry) {
  CompactObject o(out);
  o.field("uid", entry.uid);
  o.field("ts", entry.ts);
  append_compact(o.key("note"), entry.note);
  o.field("claude", entry.claude);
  o.field("posted", entry.posted);
}

void append_compact(std::string& out, const LogLine& line) {
  CompactObject o(out);
  o.field("ts", line.ts);
  o.field("n", line.n);
  o.field("status", line.status);
  o.field("msg", line.msg);
}

}  // namespace bw
