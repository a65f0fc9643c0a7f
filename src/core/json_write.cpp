#include "core/json_write.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/text.h"

namespace bw {
namespace {

// True when one of the eight bytes of `word` must be looked at alone: a control character, a
// quotation mark, a backslash or a byte of a non-ASCII character. Each test sets the high bit of
// some byte exactly when some byte matches.
bool needs_care(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v; };
  const std::uint64_t controls = (word - 0x20 * kOnes) & ~word;
  return ((controls | has_zero(word ^ ('"' * kOnes)) | has_zero(word ^ ('\\' * kOnes)) | word) &
          kHighs) != 0;
}

std::uint64_t eight_bytes_at(std::string_view text, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of characters written as they are go in whole: the state report and the data files
  // run to megabytes of note text.
  std::size_t run = 0;
  auto end_run = [&](std::size_t at) { out.append(text.data() + run, at - run); };
  std::size_t i = 0;
  while (i < text.size()) {
    // Most note text is plain ASCII: pass over it eight bytes at a time.
    while (i + 8 <= text.size() && !needs_care(eight_bytes_at(text, i))) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Ill-formed bytes would make the whole file unreadable later; write U+FFFD instead.
      char32_t unused;
      const std::size_t len = decode_utf8(text, i, unused);
      if (len == 0) {
        end_run(i);
        out += "\xEF\xBF\xBD";
        run = ++i;
      } else {
        i += len;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    end_run(i);
    run = ++i;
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
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  end_run(i);
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

namespace {

// ---- Each record's fields in declared order: the key order of every written form. ----

template <class Visit>
void for_each_field(const Item& r, Visit&& visit) {
  visit("t", r.t);
  visit("done", r.done);
}
template <class Visit>
void for_each_field(const Note& r, Visit&& visit) {
  visit("title", r.title);
  visit("kind", r.kind);
  visit("text", r.text);
  visit("items", r.items);
}
template <class Visit>
void for_each_field(const Settings& r, Visit&& visit) {
  visit("doc", r.doc);
  visit("pin", r.pin);
  visit("autostart", r.autostart);
  visit("linked", r.linked);
  visit("auto_add", r.auto_add);
  visit("relay_box", r.relay_box);
  visit("relay_key", r.relay_key);
  visit("relay_out", r.relay_out);
}
template <class Visit>
void for_each_field(const Batch& r, Visit&& visit) {
  visit("when", r.when);
  visit("notes", r.notes);
  visit("ids", r.ids);
}
template <class Visit>
void for_each_field(const LogLine& r, Visit&& visit) {
  visit("ts", r.ts);
  visit("n", r.n);
  visit("status", r.status);
  visit("msg", r.msg);
}
template <class Visit>
void for_each_field(const InNote& r, Visit&& visit) {
  visit("id", r.id);
  visit("ts", r.ts);
  visit("received", r.received);
  visit("via", r.via);
  visit("note", r.note);
  visit("added", r.added);
}
template <class Visit>
void for_each_field(const OutNote& r, Visit&& visit) {
  visit("uid", r.uid);
  visit("ts", r.ts);
  visit("note", r.note);
  visit("claude", r.claude);
  visit("posted", r.posted);
}

template <class R>
concept WrittenRecord = requires(const R& r) {
  for_each_field(r, [](std::string_view, auto&) {});
};

void append_scalar(std::string& out, bool flag) {
  out += flag ? "true" : "false";
}
template <class Integer>
void append_integer(std::string& out, Integer n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}
void append_scalar(std::string& out, std::uint64_t n) {
  append_integer(out, n);
}
void append_scalar(std::string& out, std::int64_t n) {
  append_integer(out, n);
}
void append_scalar(std::string& out, const std::string& text) {
  append_json_string(out, text);
}

// ---- Pretty form: two blanks per level; `level` is the indent of the value's own line. ----

// The start of a line as one piece, as most of a data file besides note text is these: a comma
// ending the line before when `comma`, the line break, the indent of `level`, and `"key": ` for a
// member. The keys are the records' own field names, plain lower-case ASCII: nothing to escape.
void start_line(std::string& out, bool comma, int level, std::string_view key = {}) {
  const auto width = static_cast<std::size_t>(2 * level);
  const std::size_t start = out.size();
  out.resize(start + (comma ? 1 : 0) + 1 + width + (key.empty() ? 0 : key.size() + 4));
  char* at = out.data() + start;
  if (comma) *at++ = ',';
  *at++ = '\n';
  at = std::fill_n(at, width, ' ');
  if (!key.empty()) {
    *at++ = '"';
    at = std::copy(key.begin(), key.end(), at);
    std::copy_n("\": ", 3, at);
  }
}

template <class T>
void append_pretty(std::string& out, int level, const T& value);

// `after_element` runs after each element is written; false from it stops the list there.
template <class T, class AfterElement>
bool append_pretty_list(std::string& out, int level, const std::vector<T>& list,
                        AfterElement&& after_element) {
  out += '[';
  if (list.empty()) {
    out += ']';
    return true;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    start_line(out, i > 0, level + 1);
    append_pretty(out, level + 1, list[i]);
    if (!after_element()) return false;
  }
  start_line(out, false, level);
  out += ']';
  return true;
}

template <class T>
void append_pretty(std::string& out, int level, const std::vector<T>& list) {
  append_pretty_list(out, level, list, [] { return true; });
}

template <class T>
void append_pretty(std::string& out, int level, const T& value) {
  if constexpr (WrittenRecord<T>) {
    out += '{';
    bool first = true;
    for_each_field(value, [&](std::string_view key, const auto& member) {
      start_line(out, !first, level + 1, key);
      first = false;
      append_pretty(out, level + 1, member);
    });
    start_line(out, false, level);
    out += '}';
  } else {
    append_scalar(out, value);
  }
}

template <class T>
std::string pretty(const T& value) {
  std::string out;
  append_pretty(out, 0, value);
  return out;
}

// Big enough that each write to a file costs little per byte; small enough to stay in the
// processor's cache, where a whole inbox of many megabytes, grown by doubling, would not.
constexpr std::size_t kPieceSize = 256 * 1024;

template <class T>
bool write_pretty(const std::vector<T>& list, const TextSink& sink) {
  std::string out;
  out.reserve(2 * kPieceSize);
  const bool whole = append_pretty_list(out, 0, list, [&] {
    if (out.size() < kPieceSize) return true;
    const bool taken = sink(out);
    out.clear();
    return taken;
  });
  return whole && sink(out);
}

// ---- Compact form: no white space at all. ----

// The keys are the records' own field names, plain lower-case ASCII: nothing to escape.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += '"';
}

template <class T>
void append_compact_value(std::string& out, const T& value) {
  if constexpr (WrittenRecord<T>) {
    out += '{';
    bool first = true;
    for_each_field(value, [&](std::string_view key, const auto& member) {
      if (!first) out += ',';
      first = false;
      append_key(out, key);
      out += ':';
      append_compact_value(out, member);
    });
    out += '}';
  } else if constexpr (requires {
                         value.begin();
                         value.size();
                       } &&
                       !std::is_same_v<T, std::string>) {
    append_compact(out, value);  // the list form of json_write.h
  } else {
    append_scalar(out, value);
  }
}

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

bool write_pretty_json(const Settings& settings, const TextSink& sink) {
  return sink(pretty(settings));
}
bool write_pretty_json(const std::vector<Batch>& list, const TextSink& sink) {
  return write_pretty(list, sink);
}
bool write_pretty_json(const std::vector<LogLine>& list, const TextSink& sink) {
  return write_pretty(list, sink);
}
bool write_pretty_json(const std::vector<InNote>& list, const TextSink& sink) {
  return write_pretty(list, sink);
}
bool write_pretty_json(const std::vector<OutNote>& list, const TextSink& sink) {
  return write_pretty(list, sink);
}

void append_compact(std::string& out, const Item& item) {
  append_compact_value(out, item);
}
void append_compact(std::string& out, const Note& note) {
  append_compact_value(out, note);
}
void append_compact(std::string& out, const InNote& entry) {
  append_compact_value(out, entry);
}
void append_compact(std::string& out, const OutNote& entry) {
  append_compact_value(out, entry);
}
void append_compact(std::string& out, const LogLine& line) {
  append_compact_value(out, line);
}

}  // namespace bw
