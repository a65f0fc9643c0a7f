#include "core/json_write.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/text.h"

namespace bw {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of characters written as they are go in whole: the state report and the data files
  // run to megabytes of note text.
  std::size_t run = 0;
  auto end_run = [&](std::size_t at) { out.append(text.data() + run, at - run); };
  std::size_t i = 0;
  while (i < text.size()) {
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
void append_scalar(std::string& out, std::uint64_t n) {
  out += std::to_string(n);
}
void append_scalar(std::string& out, std::int64_t n) {
  out += std::to_string(n);
}
void append_scalar(std::string& out, const std::string& text) {
  append_json_string(out, text);
}

// ---- Pretty form: two blanks per level; `level` is the indent of the value's own line. ----

void new_line(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(2 * level), ' ');
}

template <class T>
void append_pretty(std::string& out, int level, const T& value);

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

template <class T>
void append_pretty(std::string& out, int level, const T& value) {
  if constexpr (WrittenRecord<T>) {
    out += '{';
    bool first = true;
    for_each_field(value, [&](std::string_view key, const auto& member) {
      if (!first) out += ',';
      first = false;
      new_line(out, level + 1);
      append_json_string(out, key);
      out += ": ";
      append_pretty(out, level + 1, member);
    });
    new_line(out, level);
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

// ---- Compact form: no white space at all. ----

template <class T>
void append_compact_value(std::string& out, const T& value) {
  if constexpr (WrittenRecord<T>) {
    out += '{';
    bool first = true;
    for_each_field(value, [&](std::string_view key, const auto& member) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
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
