// Writers of the records. Pretty form for the data files (two-blank indent, "[]" for an empty
// array, no final line break); compact form for replies to the page. Keys in field order, every
// field written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace bw {

// A JSON string with its quotes: `"` and `\` escaped, \b \t \n \f \r, other controls as \u00xx
// in lower case; `/`, U+007F and non-ASCII written raw.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

std::string to_pretty_json(const Settings& settings);
std::string to_pretty_json(const std::vector<Batch>& list);
std::string to_pretty_json(const std::vector<LogLine>& list);
std::string to_pretty_json(const std::vector<InNote>& list);
std::string to_pretty_json(const std::vector<OutNote>& list);

// The same text handed to `sink` in pieces of a few hundred kilobytes, in order, so that a large
// file never stands whole in memory. False as soon as `sink` returns false.
using TextSink = std::function<bool(std::string_view piece)>;
bool write_pretty_json(const Settings& settings, const TextSink& sink);
bool write_pretty_json(const std::vector<Batch>& list, const TextSink& sink);
bool write_pretty_json(const std::vector<LogLine>& list, const TextSink& sink);
bool write_pretty_json(const std::vector<InNote>& list, const TextSink& sink);
bool write_pretty_json(const std::vector<OutNote>& list, const TextSink& sink);

// Compact forms, appended to `out`.
void append_compact(std::string& out, const Item& item);
void append_compact(std::string& out, const Note& note);
void append_compact(std::string& out, const InNote& entry);
void append_compact(std::string& out, const OutNote& entry);
void append_compact(std::string& out, const LogLine& line);
template <class T>
void append_compact(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_compact(out, list[i]);
  }
  out += ']';
}
template <class T>
std::string to_compact_json(const T& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace bw
