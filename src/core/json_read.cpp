/*
 * Reads JSON into the program's records through one schema per record type. Each Schema gives the
 * field keys in declared order, marks which are required, and maps an index to the member it
 * stands for. TextReader walks raw text byte by byte and takes a record either as an object keyed
 * by name or as an array in field order. It checks unknown members and drops them, and it stops at
 * the first fault with a message giving the line and column. ValueReader applies the same schemas
 * to an nlohmann::json value that is already parsed; its messages carry no position. The
 * deserialize_* functions use TextReader, and the *_from_value functions use ValueReader.
 */
#include "core/json_read.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace bw {
namespace {

// Kept arrays and objects may nest 127 deep; the 128th opening bracket fails. The records are
// shallower than that, so it is a guard; a dropped value is not counted (see skip_value).
constexpr int kMaxDepth = 128;
// peek returns this past the end of the text; it cannot equal a byte, because bytes come back as 0
// to 255.
constexpr int kEof = -1;
// find_field returns this for a key the schema does not list; such members are skipped.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// ---- Record schemas: descriptions, fields in declared order, and how each field is read. ----

struct FieldInfo {
  std::string_view key;
  // A required field that is absent from an object, or from the end of an array that is too short,
  // fails the read. An optional field keeps the value the record was built with.
  bool required;
};

// An unsigned count described as "usize" rather than "u64" in messages.
struct Usize {
  // Holds the field by reference, so overload resolution picks the read that says "usize" in
  // messages while storing into the same 64-bit member.
  std::uint64_t& value;
};

template <class R>
struct Schema {};

// Each type with a Schema specialization satisfies this. It sends records to the reading that
// accepts an object or an array, rather than to the vector and scalar overloads.
template <class R>
concept Record = requires {
  Schema<R>::fields;
};

template <>
struct Schema<Item> {
  static constexpr std::string_view description = "struct Item";
  // Ends the "invalid length" message for an array form that is too short. It is empty for the
  // types whose fields are all optional, where that message cannot arise.
  static constexpr std::string_view length_text = "struct Item with 2 elements";
  static constexpr std::array<FieldInfo, 2> fields{{{"t", true}, {"done", false}}};
  // field maps a schema index to its member and hands the member to read, whose generic lambda
  // picks the overload by the member's type. Callers pass only indexes below fields.size(), so
  // default stands for the last field.
  template <class Read>
  static bool field(Item& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.t);
      default:
        return read(r.done);
    }
  }
};

template <>
struct Schema<Note> {
  static constexpr std::string_view description = "struct Note";
  static constexpr std::string_view length_text = "";
  static constexpr std::array<FieldInfo, 4> fields{
      {{"title", false}, {"kind", false}, {"text", false}, {"items", false}}};
  template <class Read>
  static bool field(Note& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.title);
      case 1:
        return read(r.kind);
      case 2:
        return read(r.text);
      default:
        return read(r.items);
    }
  }
};

template <>
struct Schema<Settings> {
  static constexpr std::string_view description = "struct Settings";
  static constexpr std::string_view length_text = "";
  static constexpr std::array<FieldInfo, 8> fields{{{"doc", false},
                                                    {"pin", false},
                                                    {"autostart", false},
                                                    {"linked", false},
                                                    {"auto_add", false},
                                                    {"relay_box", false},
                                                    {"relay_key", false},
                                                    {"relay_out", false}}};
  template <class Read>
  static bool field(Settings& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.doc);
      case 1:
        return read(r.pin);
      case 2:
        return read(r.autostart);
      case 3:
        return read(r.linked);
      case 4:
        return read(r.auto_add);
      case 5:
        return read(r.relay_box);
      case 6:
        return read(r.relay_key);
      default:
        return read(r.relay_out);
    }
  }
};

template <>
struct Schema<InNote> {
  static constexpr std::string_view description = "struct InNote";
  static constexpr std::string_view length_text = "struct InNote with 6 elements";
  static constexpr std::array<FieldInfo, 6> fields{{{"id", true},
                                                    {"ts", true},
                                                    {"received", true},
                                                    {"via", false},
                                                    {"note", true},
                                                    {"added", false}}};
  template <class Read>
  static bool field(InNote& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.id);
      case 1:
        return read(r.ts);
      case 2:
        return read(r.received);
      case 3:
        return read(r.via);
      case 4:
        return read(r.note);
      default:
        return read(r.added);
    }
  }
};

template <>
struct Schema<Batch> {
  static constexpr std::string_view description = "struct Batch";
  static constexpr std::string_view length_text = "struct Batch with 3 elements";
  static constexpr std::array<FieldInfo, 3> fields{
      {{"when", true}, {"notes", true}, {"ids", false}}};
  template <class Read>
  static bool field(Batch& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.when);
      case 1:
        return read(r.notes);
      default:
        return read(r.ids);
    }
  }
};

template <>
struct Schema<LogLine> {
  static constexpr std::string_view description = "struct LogLine";
  static constexpr std::string_view length_text = "struct LogLine with 4 elements";
  static constexpr std::array<FieldInfo, 4> fields{
      {{"ts", true}, {"n", true}, {"status", true}, {"msg", true}}};
  template <class Read>
  static bool field(LogLine& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.ts);
      case 1:
        // n is read through Usize, so a bad value is reported against usize.
        return read(Usize{r.n});
      case 2:
        return read(r.status);
      default:
        return read(r.msg);
    }
  }
};

template <>
struct Schema<OutNote> {
  static constexpr std::string_view description = "struct OutNote";
  static constexpr std::string_view length_text = "struct OutNote with 5 elements";
  static constexpr std::array<FieldInfo, 5> fields{
      {{"uid", true}, {"ts", true}, {"note", true}, {"claude", false}, {"posted", false}}};
  template <class Read>
  static bool field(OutNote& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.uid);
      case 1:
        return read(r.ts);
      case 2:
        return read(r.note);
      case 3:
        return read(r.claude);
      default:
        return read(r.posted);
    }
  }
};

template <>
struct Schema<ClaudeMsg> {
  static constexpr std::string_view description = "struct ClaudeMsg";
  static constexpr std::string_view length_text = "";
  static constexpr std::array<FieldInfo, 3> fields{{{"id", false}, {"text", false}, {"at", false}}};
  template <class Read>
  static bool field(ClaudeMsg& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.id);
      case 1:
        return read(r.text);
      default:
        return read(r.at);
    }
  }
};

template <>
struct Schema<Many> {
  static constexpr std::string_view description = "struct Many";
  static constexpr std::string_view length_text = "struct Many with 1 element";
  static constexpr std::array<FieldInfo, 1> fields{{{"notes", true}}};
  template <class Read>
  static bool field(Many& r, std::size_t, Read&& read) {
    // There is one field, so every valid index means notes.
    return read(r.notes);
  }
};

template <>
struct Schema<Incoming> {
  static constexpr std::string_view description = "struct Incoming";
  static constexpr std::string_view length_text = "";
  static constexpr std::array<FieldInfo, 2> fields{{{"notes", false}, {"claude", false}}};
  template <class Read>
  static bool field(Incoming& r, std::size_t i, Read&& read) {
    switch (i) {
      case 0:
        return read(r.notes);
      default:
        return read(r.claude);
    }
  }
};

template <class R>
std::size_t find_field(std::string_view key) {
  const auto& fields = Schema<R>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return kNoField;
}

// ---- Texts of found values in "invalid type" / "invalid value" messages. ----

// A string as a debugging view shows it: quoted, with quotes, backslashes and controls escaped.
std::string quoted_for_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip digits, laid out as "1.5", "100000.0", "1e100", "1.5e-7", "0.0001".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double; 1.5
  // comes out as "1.5e+00".
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // Skips the "e" and any "+", leaving from_chars a signed exponent such as -07.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - length;    // |d| = digits * 10^k
  // Traces: 100000 is "1e+05", with digits "1", kk 6 and k 5, so the result is "1", five zeros and
  // ".0". 1.5 has digits "15", kk 1 and k -1, and splits as "1.5". 0.0001 has kk -3 and becomes
  // "0.", three zeros and "1". 1.5e-7 has kk -6 and falls to the last form, "1.5e-7". 1e100 has kk
  // 101 and gives "1e100".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string integer_text(std::string_view digits) {
  return "integer `" + std::string(digits) + "`";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// ---- Reading from text. ----

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Number {
  // kUnsigned holds a non-negative integer, including -0. kSigned holds a negative integer down to
  // the i64 minimum, and kFloat anything with a fraction or an exponent. kBigInteger holds an
  // integer outside both ranges, known only by its text.
  enum Kind { kUnsigned, kSigned, kFloat, kBigInteger } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view text;

  std::string describe() const {
    switch (kind) {
      case kUnsigned:
        return integer_text(std::to_string(u));
      case kSigned:
        return integer_text(std::to_string(i));
      case kFloat:
        return "floating point `" + float_text(d) + "`";
      default:
        // A big integer has no stored value, so its own text is quoted.
        return integer_text(text);
    }
  }
};

// A streaming reader over one text. Positions in messages are 1-based lines and the count of
// bytes in the line up to where the fault was found. Errors stop everything: each read returns
// false and leaves the message in error_.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  template <class T>
  Result<T> read_whole() {
    T value{};
    if (!read(value)) return fail(std::move(error_));
    if (peek() != kEof) {
      fail_peek("trailing characters");
      return fail(std::move(error_));
    }
    return value;
  }

  bool read(std::string& out) {
    const int c = peek();
    if (c == '"') {
      ++i_;
      return scan_string(&out);
    }
    return wrong_type("a string");
  }

  bool read(bool& out) {
    const int c = peek();
    if (c == 't' || c == 'f') {
      ++i_;
      out = c == 't';
      // The first letter is consumed here, so scan_word checks only the rest; "tru" at the end of
      // the text fails with EOF.
      return scan_word(out ? "rue" : "alse");
    }
    return wrong_type("a boolean");
  }

  bool read(std::uint64_t& out) { return read_unsigned(out, "u64"); }
  bool read(Usize out) { return read_unsigned(out.value, "usize"); }

  bool read(std::int64_t& out) {
    const int c = peek();
    // A leading '-' is let through, so a number out of range is reported by its value rather than
    // by its type.
    if (c != '-' && !(c >= '0' && c <= '9')) return wrong_type("i64");
    Number n;
    if (!scan_number(n)) return false;
    switch (n.kind) {
      case Number::kSigned:
        out = n.i;
        return true;
      case Number::kUnsigned:
        // For example, 9223372036854775808 is one past the i64 maximum and fails as an invalid
        // value.
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out = static_cast<std::int64_t>(n.u);
          return true;
        }
        return fail_here(invalid_value(n.describe(), "i64"));
      case Number::kFloat:
        return fail_here(invalid_type(n.describe(), "i64"));
      default:
        // A big integer, positive or negative, is outside the i64 range.
        return fail_here(invalid_value(n.describe(), "i64"));
    }
  }

  template <class T>
  bool read(std::vector<T>& out) {
    if (peek() != '[') return wrong_type("a sequence");
    if (!enter()) return false;
    bool first = true;
    for (;;) {
      const int has = next_element(first);
      if (has < 0) return false;
      if (has == 0) break;
      T element{};
      if (!read(element)) return false;
      out.push_back(std::move(element));
    }
    // next_element stops at ']' without consuming it, and enter raised depth_; both are undone
    // here.
    ++i_;  // ']'
    --depth_;
    return true;
  }

  template <Record R>
  bool read(R& out) {
    const int c = peek();
    if (c == '{') {
      if (!enter()) return false;
      if (!read_object_form(out)) return false;
    } else if (c == '[') {
      if (!enter()) return false;
      if (!read_array_form(out)) return false;
    } else {
      return wrong_type(Schema<R>::description);
    }
    // Balances the ++depth_ in enter for both forms.
    --depth_;
    return true;
  }

 private:
  template <class R>
  bool read_object_form(R& out) {
    using S = Schema<R>;
    // One flag per field. It catches a repeated key, and after the closing brace it catches a
    // missing required field.
    std::array<bool, S::fields.size()> seen{};
    bool first = true;
    std::string key;
    for (;;) {
      int c = peek();
      if (c == kEof) return fail_peek("EOF while parsing an object");
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `}`");
        ++i_;
        c = peek();
        if (c == '}') return fail_peek("trailing comma");
        if (c == kEof) return fail_peek("EOF while parsing a value");
      }
      first = false;
      if (c != '"') return fail_peek("key must be a string");
      ++i_;
      key.clear();
      if (!scan_string(&key)) return false;
      const std::size_t index = find_field<R>(key);
      if (index != kNoField && seen[index]) {
        // peek moves past any white space after the key, so the reported position is that of the
        // next non-space byte.
        peek();
        return fail_here("duplicate field `" + key + "`");
      }
      if (!scan_colon()) return false;
      // The value of an unknown key is checked for form and dropped, so a record with extra
      // members still reads.
      if (index == kNoField) {
        if (!skip_value()) return false;
        continue;
      }
      seen[index] = true;
      // The generic lambda lets S::field pass a member of any type and have the matching read
      // overload chosen.
      if (!S::field(out, index, [this](auto&& member) { return this->read(member); })) {
        return false;
      }
    }
    ++i_;  // '}'
    // Missing fields are checked only after the object has closed, in schema order, so the first
    // missing field is the one named.
    for (std::size_t k = 0; k < S::fields.size(); ++k) {
      if (!seen[k] && S::fields[k].required) {
        return fail_here("missing field `" + std::string(S::fields[k].key) + "`");
      }
    }
    return true;
  }

  template <class R>
  bool read_array_form(R& out) {
    using S = Schema<R>;
    bool first = true;
    for (std::size_t k = 0; k < S::fields.size(); ++k) {
      const int has = next_element(first);
      if (has < 0) return false;
      if (has == 0) {
        // Trailing optional fields may be left out. Item as ["milk"] leaves done as built, while
        // [] fails with "invalid length 0, expected struct Item with 2 elements".
        if (!S::fields[k].required) continue;
        // The ']' is consumed first, so the error's position lies past it.
        ++i_;  // ']'
        return fail_here("invalid length " + std::to_string(k) + ", expected " +
                         std::string(S::length_text));
      }
      if (!S::field(out, k, [this](auto&& member) { return this->read(member); })) return false;
    }
    int c = peek();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c == kEof) return fail_peek("EOF while parsing a list");
    // More elements than fields fail: ["milk", true, 1] gives trailing characters, and ["milk",
    // true,] gives trailing comma.
    if (c == ',') {
      ++i_;
      c = peek();
      return fail_peek(c == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_peek("trailing characters");
  }

  // At an element of an open array: 1 when one follows, 0 at the closing bracket (not consumed),
  // -1 on error.
  int next_element(bool& first) {
    int c = peek();
    if (c == ']') return 0;
    const char* fault = nullptr;
    if (c == kEof) {
      fault = "EOF while parsing a list";
    } else if (!first) {
      if (c != ',') {
        fault = "expected `,` or `]`";
      } else {
        ++i_;
        c = peek();
        if (c == ']') fault = "trailing comma";
        // On error the position points past the offending byte. first becomes false only when an
        // element really follows.
        if (c == kEof) fault = "EOF while parsing a value";
      }
    }
    if (fault) {
      fail_peek(fault);
      return -1;
    }
    first = false;
    return 1;
  }

  bool read_unsigned(std::uint64_t& out, std::string_view kind) {
    const int c = peek();
    // '-' is accepted here as well, so -1 fails as "invalid value: integer `-1`, expected u64"
    // rather than as a wrong type, and -0 reads as 0.
    if (c != '-' && !(c >= '0' && c <= '9')) return wrong_type(kind);
    Number n;
    if (!scan_number(n)) return false;
    switch (n.kind) {
      case Number::kUnsigned:
        out = n.u;
        return true;
      case Number::kFloat:
        return fail_here(invalid_type(n.describe(), kind));
      default:
        return fail_here(invalid_value(n.describe(), kind));
    }
  }

  // The value ahead is of the wrong kind: read it far enough to say what it is.
  bool wrong_type(std::string_view expected) {
    // Scalars are read whole so they can be quoted. A sequence or map is named from its bracket
    // alone and is not consumed.
    std::string found;
    switch (peek()) {
      case kEof:
        return fail_peek("EOF while parsing a value");
      case 'n':
        ++i_;
        if (!scan_word("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!scan_word("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!scan_word("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string text;
        if (!scan_string(&text)) return false;
        found = "string " + quoted_for_message(text);
        break;
      }
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default: {
        // peek returned neither EOF nor any of the cases above, so s_[i_] exists.
        const char c = s_[i_];
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        Number n;
        if (!scan_number(n)) return false;
        found = n.describe();
      }
    }
    return fail_here(invalid_type(found, expected));
  }

  // Skips one well-formed value of any shape and any depth: a dropped value is only checked, so
  // the nesting limit of kept values does not apply. Nothing goes on the call stack; each open
  // container costs one bit (object or array), so a 4 MiB body needs at most 512 KiB here.
  bool skip_value() {
    // For example, at a nesting of 65 two words are in use, and the second holds only the bit of
    // the innermost container.
    std::vector<std::uint64_t> is_object;  // one bit per open container, innermost last
    std::size_t open = 0;
    auto push = [&](bool object) {
      // A new word starts whenever the count of open containers reaches a multiple of 64.
      if (open % 64 == 0) is_object.push_back(0);
      if (object) is_object.back() |= std::uint64_t{1} << (open % 64);
      ++open;
    };
    auto pop = [&] {
      --open;
      is_object.back() &= ~(std::uint64_t{1} << (open % 64));
      // Closing the container at a multiple of 64 empties the last word, which is then removed.
      if (open % 64 == 0) is_object.pop_back();
    };
    auto top = [&]() -> char {
      const std::size_t last = open - 1;
      return (is_object.back() >> (last % 64)) & 1 ? '}' : ']';
    };
    for (;;) {
      // A value starts here.
      const int c = peek();
      switch (c) {
        case kEof:
          return fail_peek("EOF while parsing a value");
        case '"':
          ++i_;
          if (!scan_string(nullptr)) return false;
          break;
        case 'n':
        case 't':
        case 'f':
          ++i_;
          if (!scan_word(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
          break;
        case '[':
        case '{': {
          ++i_;
          push(c == '{');
          const int next = peek();
          // An empty container: the loop after the switch sees its closing bracket and pops it.
          if (next == top()) break;  // empty: closed below
          // An array's first element is a value, which the next pass reads; an object's first
          // member needs its key and colon first.
          if (c == '[') continue;
          if (!skip_key()) return false;
          continue;
        }
        default: {
          if (c != '-' && !is_digit(static_cast<char>(c))) return fail_peek("expected value");
          // A dropped number only has to be well formed: 1e999 is no reason to refuse a note.
          Number n;
          if (!scan_number(n, /*convert=*/false)) return false;
        }
      }
      // After a value: close finished containers, then expect the next element.
      for (;;) {
        // When nothing is open, the single value being skipped is complete.
        if (open == 0) return true;
        const char close = top();
        int d = peek();
        if (d == close) {
          ++i_;
          pop();
          continue;
        }
        if (d == kEof) {
          return fail_peek(close == ']' ? "EOF while parsing a list"
                                        : "EOF while parsing an object");
        }
        if (d != ',')
          return fail_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++i_;
        d = peek();
        if (d == close) return fail_peek("trailing comma");
        // After a comma inside an object, the next member's key and colon come before its value.
        if (close == '}' && !skip_key()) return false;
        // Leaves the closing loop so the next value is read.
        break;
      }
    }
  }

  // A member's key and colon inside a skipped object.
  bool skip_key() {
    const int c = peek();
    if (c == kEof) return fail_peek("EOF while parsing an object");
    if (c != '"') return fail_peek("key must be a string");
    ++i_;
    return scan_string(nullptr) && scan_colon();
  }

  bool scan_colon() {
    const int c = peek();
    if (c == ':') {
      ++i_;
      return true;
    }
    if (c == kEof) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
  }

  // The rest of true, false or null after its first letter.
  bool scan_word(std::string_view rest) {
    for (char expected : rest) {
      if (i_ == s_.size()) return fail_here("EOF while parsing a value");
      if (s_[i_++] != expected) return fail_here("expected ident");
    }
    return true;
  }

  // A string after its opening quote; unescaped into *out unless out is null.
  bool scan_string(std::string* out) {
    for (;;) {
      const std::size_t run_start = i_;
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        // Plain ASCII bytes are copied in one run; quotes, escapes, control characters and
        // non-ASCII bytes each need a step of their own.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++i_;
      }
      if (out) out->append(s_.data() + run_start, i_ - run_start);
      if (i_ == s_.size()) return fail_here("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return true;
      }
      if (b == '\\') {
        ++i_;
        if (!scan_escape(out)) return false;
      } else if (b < 0x20) {
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        char32_t unused;
        // Multi-byte characters are checked as UTF-8 and copied as they are; a length of 0 is
        // taken as an invalid sequence.
        const std::size_t len = decode_utf8(s_, i_, unused);
        if (len == 0) {
          ++i_;
          return fail_here("invalid unicode code point");
        }
        if (out) out->append(s_.data() + i_, len);
        i_ += len;
      }
    }
  }

  bool scan_escape(std::string* out) {
    if (i_ == s_.size()) return fail_here("EOF while parsing a string");
    const char c = s_[i_++];
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp;
        if (!scan_hex4(cp)) return false;
        // A low surrogate with no high surrogate before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (s_.substr(i_, 2) != "\\u") return fail_here("lone leading surrogate in hex escape");
          i_ += 2;
          std::uint32_t low;
          if (!scan_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail_here("lone leading surrogate in hex escape");
          }
          // Example: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default:
        return fail_here("invalid escape");
    }
    if (out) *out += plain;
    return true;
  }

  bool scan_hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == s_.size()) return fail_here("EOF while parsing a string");
      const int v = hex_value(s_[i_++]);
      if (v < 0) return fail_here("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // A number starting at '-' or a digit: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  // Without `convert` only its form is checked.
  bool scan_number(Number& n, bool convert = true) {
    const std::size_t start = i_;
    // Callers have peeked a '-' or a digit, so s_[i_] exists.
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == s_.size()) return fail_here("EOF while parsing a value");
    const char lead = s_[i_++];
    if (lead == '0') {
      // A leading zero may not be followed by digits, so "01" fails while "0", "0.5" and "0e1"
      // read.
      if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek("invalid number");
    } else if (is_digit(lead)) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return fail_here("invalid number");
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    // A fraction or an exponent needs at least one digit, so "1." and "1e+" fail.
    auto digits_follow = [&]() {
      if (i_ == s_.size()) return fail_peek("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_peek("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      return true;
    };
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digits_follow()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits_follow()) return false;
    }
    n.text = s_.substr(start, i_ - start);
    if (!convert) return true;
    if (is_float) {
      const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.d);
      // A float beyond the range of double, such as 1e999, fails here. skip_value passes
      // convert=false, so such a number is accepted when it is dropped.
      if (res.ec != std::errc()) return fail_here("number out of range");
      n.kind = Number::kFloat;
      return true;
    }
    std::uint64_t magnitude = 0;
    const char* first = s_.data() + start + (negative ? 1 : 0);
    // Only the integer digits are converted, without the sign; a value that does not fit in 64
    // bits makes the number a big integer.
    const auto res = std::from_chars(first, s_.data() + int_end, magnitude);
    if (res.ec != std::errc()) {
      n.kind = Number::kBigInteger;
    } else if (!negative || magnitude == 0) {
      n.kind = Number::kUnsigned;
      n.u = magnitude;
    } else if (magnitude <= std::uint64_t{1} << 63) {
      n.kind = Number::kSigned;
      n.i = static_cast<std::int64_t>(0 - magnitude);
    } else {
      n.kind = Number::kBigInteger;
    }
    return true;
  }

  bool enter() {
    // depth_ rises before the bracket is consumed, so the error points at that bracket; the 128th
    // nested open bracket fails.
    if (++depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
    ++i_;
    return true;
  }

  // Skips white space; the next byte, or kEof.
  int peek() {
    while (i_ < s_.size() && is_json_space(s_[i_])) ++i_;
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEof;
  }

  // Errors at the last byte read, or at the byte ahead.
  bool fail_here(std::string_view message) { return fail_at(i_, message); }
  bool fail_peek(std::string_view message) { return fail_at(std::min(i_ + 1, s_.size()), message); }
  bool fail_at(std::size_t index, std::string_view message) {
    std::size_t line = 1, line_start = 0;
    // The line and column come from rescanning the text from its start, which happens once, when
    // the read is failing.
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    error_ = std::string(message) + " at line " + std::to_string(line) + " column " +
             std::to_string(index - line_start);
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string error_;
};

// ---- Reading from a parsed value: the same rule, messages without a position. ----

class ValueReader {
 public:
  template <class T>
  Result<T> read_whole(const nlohmann::json& value) {
    T out{};
    if (!read(value, out)) return fail(std::move(error_));
    return out;
  }

  bool read(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return wrong_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return true;
  }

  bool read(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    out = v.get<bool>();
    return true;
  }

  bool read(const nlohmann::json& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
  bool read(const nlohmann::json& v, Usize out) { return read_unsigned(v, out.value, "usize"); }

  bool read(const nlohmann::json& v, std::int64_t& out) {
    // nlohmann::json reports is_number_integer for unsigned values too, so the unsigned case comes
    // first in order to apply the i64 range check.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail_with(invalid_value(describe(v), "i64"));
      }
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return true;
    }
    // Floats, strings and other kinds fail by type, with no line or column.
    return wrong_type(v, "i64");
  }

  template <class T>
  bool read(const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    out.reserve(v.size());
    for (const auto& element : v) {
      T item{};
      if (!read(element, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  template <Record R>
  bool read(const nlohmann::json& v, R& out) {
    using S = Schema<R>;
    if (v.is_object()) {
      std::array<bool, S::fields.size()> seen{};
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::size_t index = find_field<R>(it.key());
        // Unknown keys are ignored. A parsed object holds each key once, so no duplicate check is
        // needed here.
        if (index == kNoField) continue;
        seen[index] = true;
        const nlohmann::json& member = it.value();
        if (!S::field(out, index, [&](auto&& field) { return this->read(member, field); })) {
          return false;
        }
      }
      for (std::size_t k = 0; k < S::fields.size(); ++k) {
        if (!seen[k] && S::fields[k].required) {
          return fail_with("missing field `" + std::string(S::fields[k].key) + "`");
        }
      }
      return true;
    }
    if (v.is_array()) {
      for (std::size_t k = 0; k < S::fields.size(); ++k) {
        if (k >= v.size()) {
          // As in the text form, trailing optional fields may be absent from a short array.
          if (!S::fields[k].required) continue;
          return fail_with("invalid length " + std::to_string(k) + ", expected " +
                           std::string(S::length_text));
        }
        const nlohmann::json& element = v[k];
        if (!S::field(out, k, [&](auto&& field) { return this->read(element, field); })) {
          return false;
        }
      }
      // Extra elements fail here with "invalid length N, expected fewer elements in array", where
      // the text form reports trailing characters.
      if (v.size() > S::fields.size()) {
        return fail_with("invalid length " + std::to_string(v.size()) +
                         ", expected fewer elements in array");
      }
      return true;
    }
    return wrong_type(v, S::description);
  }

 private:
  bool read_unsigned(const nlohmann::json& v, std::uint64_t& out, std::string_view kind) {
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
      return true;
    }
    // A negative integer fails by value; for example, -1 fails against u64.
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i < 0) return fail_with(invalid_value(describe(v), kind));
      out = static_cast<std::uint64_t>(i);
      return true;
    }
    return wrong_type(v, kind);
  }

  static std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::boolean:
        return v.get<bool>() ? "boolean `true`" : "boolean `false`";
      case nlohmann::json::value_t::number_unsigned:
        return integer_text(std::to_string(v.get<std::uint64_t>()));
      case nlohmann::json::value_t::number_integer:
        return integer_text(std::to_string(v.get<std::int64_t>()));
      case nlohmann::json::value_t::number_float:
        return "floating point `" + float_text(v.get<double>()) + "`";
      case nlohmann::json::value_t::string:
        return "string " + quoted_for_message(v.get_ref<const std::string&>());
      case nlohmann::json::value_t::array:
        return "sequence";
      case nlohmann::json::value_t::object:
        return "map";
      case nlohmann::json::value_t::binary:
        return "byte array";
      default:
        // null, and any type not listed above, is described as null.
        return "null";
    }
  }

  bool wrong_type(const nlohmann::json& v, std::string_view expected) {
    return fail_with(invalid_type(describe(v), expected));
  }

  bool fail_with(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string error_;
};

template <class T>
Result<T> from_text(std::string_view text) {
  // Each call uses a new reader, so position, depth and error never carry over between calls.
  return TextReader(text).read_whole<T>();
}

}  // namespace

// Each deserialize_* reads one whole text as its type and allows only white space after it.
Result<Note> deserialize_note(std::string_view text) {
  return from_text<Note>(text);
}
Result<std::vector<Note>> deserialize_notes(std::string_view text) {
  return from_text<std::vector<Note>>(text);
}
Result<std::vector<Item>> deserialize_items(std::string_view text) {
  return from_text<std::vector<Item>>(text);
}
Result<std::vector<ClaudeMsg>> deserialize_claude_msgs(std::string_view text) {
  return from_text<std::vector<ClaudeMsg>>(text);
}
Result<Many> deserialize_many(std::string_view text) {
  return from_text<Many>(text);
}
Result<Incoming> deserialize_incoming(std::string_view text) {
  return from_text<Incoming>(text);
}
Result<Settings> deserialize_settings(std::string_view text) {
  return from_text<Settings>(text);
}
Result<std::vector<Batch>> deserialize_batches(std::string_view text) {
  return from_text<std::vector<Batch>>(text);
}
Result<std::vector<LogLine>> deserialize_log_lines(std::string_view text) {
  return from_text<std::vector<LogLine>>(text);
}
Result<std::vector<InNote>> deserialize_in_notes(std::string_view text) {
  return from_text<std::vector<InNote>>(text);
}
Result<std::vector<OutNote>> deserialize_out_notes(std::string_view text) {
  return from_text<std::vector<OutNote>>(text);
}

// These apply the same schemas to a value that is already parsed.
Result<Note> note_from_value(const nlohmann::json& value) {
  return ValueReader().read_whole<Note>(value);
}
Result<ClaudeMsg> claude_msg_from_value(const nlohmann::json& value) {
  return ValueReader().read_whole<ClaudeMsg>(value);
}
Result<std::vector<Item>> items_from_value(const nlohmann::json& value) {
  return ValueReader().read_whole<std::vector<Item>>(value);
}

}  // namespace bw
