/*
 * Checks the bw JSON readers against exact error strings and decoded values. Each deserialize_*
 * function is wrapped by reader into a TextReaderFn that turns its Result into either "ok" or the
 * error text, so tables of ErrorCase rows can compare one string per input. The tests cover, in
 * turn, record-level errors, malformed text, the object and array forms of records, number ranges,
 * escapes, skipping of deeply nested unknown values, and independence from the locale. The
 * *_from_value functions, which take an already parsed nlohmann::json, are checked to give the
 * same messages without the position suffix.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/scoped_locale.h"

namespace bw {
namespace {

// Runs one reader and gives its error text, or "ok" when it read.
using TextReaderFn = std::function<std::string(std::string_view)>;

// T is deduced from the function pointer. Any success collapses to the one string "ok", so a row
// whose expected text is "ok" only checks that reading succeeded, not what was read.
template <class T>
TextReaderFn reader(Result<T> (*fn)(std::string_view)) {
  // The lambda captures fn by value, so the reader holds nothing but the deserializer's address.
  return [fn](std::string_view text) {
    auto r = fn(text);
    return r.ok() ? std::string("ok") : r.error();
  };
}

// These readers have static storage, and the ErrorCase rows keep pointers to them, so the pointers
// stay valid for the whole run.
const TextReaderFn kNote = reader(deserialize_note);
const TextReaderFn kNotes = reader(deserialize_notes);
const TextReaderFn kItems = reader(deserialize_items);
const TextReaderFn kClaude = reader(deserialize_claude_msgs);
const TextReaderFn kSettings = reader(deserialize_settings);
const TextReaderFn kInbox = reader(deserialize_in_notes);
const TextReaderFn kPending = reader(deserialize_batches);
const TextReaderFn kLog = reader(deserialize_log_lines);
const TextReaderFn kOutbox = reader(deserialize_out_notes);
const TextReaderFn kMany = reader(deserialize_many);
const TextReaderFn kIncoming = reader(deserialize_incoming);

// One table row. The what field labels a failure, read points at one of the k* readers, and error
// is the exact expected message or "ok".
struct ErrorCase {
  const char* what;
  const TextReaderFn* read;
  std::string text;
  std::string error;
};

// The table is a function-local static, built on first call and shared by the plain test and the
// decimal-comma locale test. Columns count characters from 1 and name the last character read. In
// {"pin":"1","pin":"2"}, column 16 is the closing quote of the second "pin", so the duplicate is
// reported once its key has been read.
const std::vector<ErrorCase>& record_error_cases() {
  static const std::vector<ErrorCase> cases = {
      {"required key missing", &kItems, R"([{"done":true}])",
       "missing field `t` at line 1 column 14"},
      {"own key twice", &kSettings, R"({"pin":"1","pin":"2"})",
       "duplicate field `pin` at line 1 column 16"},
      {"item as empty array", &kItems, "[[]]",
       "invalid length 0, expected struct Item with 2 elements at line 1 column 3"},
      {"inbox entry of three elements", &kInbox, R"([[1,2,"x"]])",
       "invalid length 4, expected struct InNote with 6 elements at line 1 column 10"},
      {"batch without notes", &kPending, R"([{"when":"w","ids":[]}])",
       "missing field `notes` at line 1 column 22"},
      {"box file without notes", &kMany, "[]",
       "invalid length 0, expected struct Many with 1 element at line 1 column 2"},
      {"note as a string", &kNote, R"("abc")",
       "invalid type: string \"abc\", expected struct Note at line 1 column 5"},
      {"note as a number inside a list", &kNotes, "[1.5]",
       "invalid type: floating point `1.5`, expected struct Note at line 1 column 4"},
      {"null is never absent", &kNote, R"({"title":null})",
       "invalid type: null, expected a string at line 1 column 13"},
      {"null element", &kNotes, "[null]",
       "invalid type: null, expected struct Note at line 1 column 5"},
      {"integer for text", &kNote, R"({"title":5})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"boolean for text", &kNote, R"({"kind":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"string for flag", &kItems, R"([{"t":"a","done":"yes"}])",
       "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {"map for list", &kNote, R"({"items":{}})",
       "invalid type: map, expected a sequence at line 1 column 9"},
      {"list for text", &kNote, R"({"title":[]})",
       "invalid type: sequence, expected a string at line 1 column 9"},
      {"fraction for i64", &kClaude, R"([{"at":1.5}])",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {"exponent for u64", &kInbox, R"([{"id":1e5}])",
       "invalid type: floating point `100000.0`, expected u64 at line 1 column 10"},
      {"fraction and negative exponent for u64", &kInbox, R"([{"id":-2.5E-7}])",
       "invalid type: floating point `-2.5e-7`, expected u64 at line 1 column 14"},
      {"negative u64", &kInbox, R"([{"id":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"u64 out of range", &kInbox, R"([{"id":18446744073709551616}])",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 27"},
      {"i64 out of range", &kClaude, R"([{"at":18446744073709551615}])",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 27"},
      {"log count is usize", &kLog, R"([{"ts":"t","n":-2}])",
       "invalid value: integer `-2`, expected usize at line 1 column 17"},
      {"batch ids are u64", &kPending, R"([{"when":"w","notes":[],"ids":[true]}])",
       "invalid type: boolean `true`, expected u64 at line 1 column 35"},
      {"text after the value", &kNote, "{} x", "trailing characters at line 1 column 4"},
      {"array form too long", &kItems, R"([["a",true,1]])",
       "trailing characters at line 1 column 12"},
      {"trailing comma in object", &kNote, R"({"title":"a",})",
       "trailing comma at line 1 column 14"},
      {"trailing comma in list", &kItems, R"([{"t":"a"},])", "trailing comma at line 1 column 12"},
      {"trailing comma in skipped value", &kNote, R"({"x":[1,]})",
       "trailing comma at line 1 column 9"},
      {"position on a later line", &kItems, "[\n  {\"t\": 5}\n]",
       "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"outbox note missing", &kOutbox, R"([{"uid":"u","ts":1}])",
       "missing field `note` at line 1 column 19"},
      {"claude list of strings", &kIncoming, R"({"claude":["hi"]})",
       "invalid type: string \"hi\", expected struct ClaudeMsg at line 1 column 15"},
      {"numbers skipped whatever their form", &kSettings,
       R"({"pin":"1","x":[0.25,-2.5e3,1e999,-1E-400]})", "ok"},
  };
  return cases;
}

// Every row must match exactly. The streamed label and input identify which row failed.
TEST(JsonRead, RecordErrorsCarryTheirFormAndPosition) {
  for (const auto& c : record_error_cases()) {
    EXPECT_EQ((*c.read)(c.text), c.error) << c.what << ": " << c.text;
  }
}

// A local array of syntax faults, checked separately from the record-level table. Empty text
// reports column 0 because no character was read.
TEST(JsonRead, MalformedTextGivesAClearMessageWithPosition) {
  const ErrorCase cases[] = {
      {"empty text", &kNote, "", "EOF while parsing a value at line 1 column 0"},
      {"cut after colon", &kNote, R"({"title":)", "EOF while parsing a value at line 1 column 9"},
      {"cut in object", &kNote, R"({"title":"a")",
       "EOF while parsing an object at line 1 column 12"},
      {"cut in list", &kNotes, "[{}", "EOF while parsing a list at line 1 column 3"},
      {"unterminated string", &kNote, R"({"title":"abc)",
       "EOF while parsing a string at line 1 column 13"},
      {"missing comma", &kNote, "{\n\"title\":\"a\"\n\"kind\":\"b\"}",
       "expected `,` or `}` at line 3 column 1"},
      {"missing comma in list", &kItems, R"([{"t":"a"} {"t":"b"}])",
       "expected `,` or `]` at line 1 column 12"},
      {"missing colon", &kNote, R"({"title" "a"})", "expected `:` at line 1 column 10"},
      {"key not a string", &kNote, "{1:2}", "key must be a string at line 1 column 2"},
      {"no value", &kNote, R"({"x":})", "expected value at line 1 column 6"},
      {"bad word", &kNote, R"({"x":nul})", "expected ident at line 1 column 9"},
      {"bad escape", &kNote, R"({"title":"\x"})", "invalid escape at line 1 column 12"},
      {"bad hex escape", &kNote, R"({"title":"\u12g4"})", "invalid escape at line 1 column 15"},
      {"lone leading surrogate", &kNote, R"({"title":"\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 16"},
      {"surrogate without its pair", &kNote, R"({"title":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 22"},
      {"lone trailing surrogate", &kNote, R"({"title":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 16"},
      {"raw tab in a string", &kNote, "{\"title\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"invalid UTF-8 in a string", &kNote, "{\"title\":\"\xff\"}",
       "invalid unicode code point at line 1 column 11"},
      {"overlong UTF-8 in a key", &kNote, "{\"\xc0\xaf\":1}",
       "invalid unicode code point at line 1 column 3"},
      {"byte-order mark", &kSettings, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"leading zero", &kNote, R"({"x":01})", "invalid number at line 1 column 7"},
      {"fraction without digits", &kInbox, R"([{"id":1.}])", "invalid number at line 1 column 10"},
      {"number out of range", &kNote, R"({"title":1e999})",
       "number out of range at line 1 column 14"},
      {"non-JSON white space", &kNote, "{}\f", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.read)(c.text), c.error) << c.what << ": " << c.text;
  }
}

// Records can be read in object form or array form. The array form fills fields in declaration
// order, and both forms leave absent fields at their defaults.
TEST(JsonRead, ObjectAndArrayFormsFillAbsentFields) {
  // The three elements fill doc, pin and autostart by position. The rest of Settings keeps its
  // defaults, as want shows.
  auto settings = deserialize_settings(R"(["C:/notes.docx", "1234", true])");
  ASSERT_TRUE(settings.ok()) << settings.error();
  Settings want;
  want.doc = "C:/notes.docx";
  want.pin = "1234";
  want.autostart = true;
  EXPECT_EQ(*settings, want);

  // Unknown keys are dropped whatever well-formed value they hold, and may repeat.
  settings = deserialize_settings(
      R"({"doc":"d","extra":{"a":[1,-2.5e3,{"b":null}],"c":"\u00e9"},"extra":[],"auto_add":true,)"
      R"("big":[1e999,-1E-400,123456789012345678901234567890]})");
  // The key "extra" appears twice here without an error, unlike "pin" in the error table, so
  // duplicate checks apply only to a record's own keys. 1e999 is accepted when skipped but fails
  // as a kept title.
  ASSERT_TRUE(settings.ok()) << settings.error();
  want = Settings{};
  want.doc = "d";
  want.auto_add = true;
  EXPECT_EQ(*settings, want);

  auto inbox =
      deserialize_in_notes(R"([{"id":3,"ts":-5,"received":"Mon 1 Jan, 10:00","note":{}}])");
  ASSERT_TRUE(inbox.ok()) << inbox.error();
  ASSERT_EQ(inbox->size(), 1u);
  // In object form, via and added are absent and read as empty strings. A ts of -5 shows that ts
  // is signed.
  EXPECT_EQ((*inbox)[0], (InNote{3, -5, "Mon 1 Jan, 10:00", "", Note{}, ""}));

  // Both forms can be mixed within one list. A one-element ["milk"] leaves done false.
  auto items = deserialize_items(R"([["milk"], {"t":"eggs","done":true}, ["tea",false]])");
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(*items, (std::vector<Item>{{"milk", false}, {"eggs", true}, {"tea", false}}));

  auto note = deserialize_note(R"(["T","list","",[["a",true]]])");
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(*note, (Note{"T", "list", "", {{"a", true}}}));

  // The array form ["v", []] gives only when and notes, so ids stays empty.
  auto pending = deserialize_batches(R"([{"when":"w","notes":[{}]}, ["v", []]])");
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_EQ(*pending, (std::vector<Batch>{{"w", {Note{}}, {}}, {"v", {}, {}}}));

  // The array form accepts the lowest i64 value. The object form without "at" leaves it 0.
  auto claude =
      deserialize_claude_msgs(R"([{"id":"a","text":"hi"}, ["b","yo",-9223372036854775808]])");
  ASSERT_TRUE(claude.ok()) << claude.error();
  EXPECT_EQ(*claude, (std::vector<ClaudeMsg>{
                         {"a", "hi", 0}, {"b", "yo", std::numeric_limits<std::int64_t>::min()}}));

  // Space, tab, CR and LF around the value are accepted as white space. Form feed is not, as the
  // malformed-text table shows.
  auto incoming = deserialize_incoming(" \t\r\n{}\n");
  ASSERT_TRUE(incoming.ok()) << incoming.error();
  EXPECT_EQ(*incoming, Incoming{});
}

// The array form reaches the u64 and i64 maxima exactly, and "-0" reads as 0.
TEST(JsonRead, NumbersAtTheEdgesOfTheirRange) {
  auto inbox = deserialize_in_notes(
      R"([[18446744073709551615, 9223372036854775807, "r", "wifi", {}, ""], [0, -0, "r", "", {}, ""]])");
  ASSERT_TRUE(inbox.ok()) << inbox.error();
  EXPECT_EQ((*inbox)[0].id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*inbox)[0].ts, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*inbox)[1].ts, 0);
  // One below the i64 minimum is rejected. Column 27 is its last digit, which is 6 for the key
  // prefix plus 21 characters.
  EXPECT_EQ(kClaude(R"([{"at":-9223372036854775809}])"),
            "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 27");
}

TEST(JsonRead, StringEscapesDecode) {
  auto note =
      deserialize_note(R"({"title":"\"\\\/\b\f\n\r\t","text":"\u00e9\u20ac\ud83d\ude00\u0000 é"})");
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->title, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(note->text, std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0 \xC3\xA9", 13));

  // A key is compared after unescaping.
  note = deserialize_note(R"({"t\u0069tle":"x"})");
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->title, "x");
  // Because comparison follows unescaping, an escaped spelling of a key already seen is reported
  // as a duplicate.
  EXPECT_EQ(kNote(R"({"title":"a","\u0074itle":"b"})"),
            "duplicate field `title` at line 1 column 25");
}

TEST(JsonRead, FoundStringsAreQuotedWithEscapes) {
  EXPECT_EQ(kNote("\"a\\\"b\\n\\u0001\""),
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected struct Note at line 1 column 14");
}

// The value of an unknown key is only checked, never kept, so it may nest to any depth; its
// brackets must still match. Kept values cannot nest deeper than their records.
TEST(JsonRead, SkippedValuesNestToAnyDepth) {
  // Builds depth opening brackets followed by the same number of closing ones.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // [{"a":[{"a": ... }]}], crossing object and array at every level.
  auto mixed = [](std::size_t pairs, std::string_view inner, std::string_view first_close) {
    std::string out;
    for (std::size_t k = 0; k < pairs; ++k) out += R"([{"a":)";
    out += inner;
    for (std::size_t k = 0; k < pairs; ++k) out += k == 0 ? first_close : "}]";
    return out;
  };
  const std::size_t kMillion = 1'000'000;
  // 4 << 20 is 4,194,304 opening brackets that are never closed.
  const std::string deep_open(4 << 20, '[');
  struct Case {
    std::string label;
    std::string text;
    std::string want;  // "ok" or the error's start
  } cases[] = {
      {"127 levels", R"({"x":)" + arrays(127) + "}", "ok"},
      {"a million levels", R"({"x":)" + arrays(kMillion) + "}", "ok"},
      {"a million mixed levels", R"({"x":)" + mixed(kMillion / 2, "null", "}]") + "}", "ok"},
      {"beside kept fields", R"({"x":)" + arrays(kMillion) + R"(,"title":"t"})", "ok"},
      {"never closed", R"({"x":)" + deep_open + "1", "EOF while parsing a list at line 1 column "},
      {"object closed by a bracket", R"({"x":)" + mixed(1000, "1", "]]") + "}",
       "expected `,` or `}` at line 1 column "},
      {"array closed by a brace", R"({"x":)" + std::string(1000, '[') + "1}",
       "expected `,` or `]` at line 1 column 1007"},
      {"bad value deep inside", R"({"x":)" + mixed(1000, "nul", "}]") + "}",
       "expected ident at line 1 column "},
      {"key not a string", R"({"x":)" + std::string(4 << 20, '{'),
       "key must be a string at line 1 column 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the start of the message is compared because the column grows with depth. The result is
    // cut to 200 characters so a failure does not print megabytes of brackets. The second call
    // runs only when the check fails.
    EXPECT_TRUE(kNote(c.text).starts_with(c.want)) << kNote(c.text).substr(0, 200);
  }
  // A field that is kept is still read after a sibling value skipped at a million levels.
  auto note = deserialize_note(R"({"x":)" + arrays(kMillion) + R"(,"title":"t"})");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(note->title, "t");

  // Inside kept records too, and the body of an upload reads as if the key were absent.
  auto incoming =
      deserialize_incoming(R"({"notes":[{"items":[{"t":"a","z":)" + arrays(kMillion) + "}]}]}");
  ASSERT_TRUE(incoming.ok()) << incoming.error().substr(0, 200);
  ASSERT_EQ(incoming->notes.size(), 1u);
  EXPECT_EQ(incoming->notes[0].items.at(0).t, "a");
  EXPECT_EQ(deserialize_incoming(R"({"x":)" + arrays(kMillion) + "}").value(), Incoming{});
  // A kept value cannot go deeper than its record's shape allows, so reading stops early in the
  // text, whatever the depth of the input.
  EXPECT_EQ(kNotes(deep_open), "invalid type: sequence, expected a string at line 1 column 2");
}

// The null via in the second element fails the whole list. Column 82 is the last letter of that
// null.
TEST(JsonRead, AnyErrorDiscardsTheWholeValue) {
  // One bad element fails the list; later elements are never looked at.
  EXPECT_EQ(
      kInbox(
          R"([{"id":1,"ts":1,"received":"r","note":{}},{"id":2,"ts":1,"received":"r","via":null,"note":{}}])"),
      "invalid type: null, expected a string at line 1 column 82");
}

TEST(JsonRead, FractionsAndExponentsReadTheSameUnderADecimalCommaLocale) {
  // The assertion confirms the locale really switched. If it had not, rerunning the table would
  // prove nothing about decimal commas.
  ScopedLocale german(kDecimalCommaLocale);
  ASSERT_TRUE(writes_decimal_comma(german));
  // The same fractions and exponents, found or skipped, as under the "C" locale.
  for (const auto& c : record_error_cases()) {
    EXPECT_EQ((*c.read)(c.text), c.error) << c.what << ": " << c.text;
  }
  // Command arguments come parsed by the JSON library.
  auto msg = claude_msg_from_value(nlohmann::json::parse(R"({"at":-2.5e3})"));
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error(), "invalid type: floating point `-2500.0`, expected i64");
  // Checks that the library's own parsing of fractions is unaffected by the locale.
  EXPECT_EQ(nlohmann::json::parse("[0.125]")[0].get<double>(), 0.125);
}

// ---- From a parsed value: the same rule, without positions. ----

TEST(JsonFromValue, ErrorsHaveNoPosition) {
  using nlohmann::json;
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string error;
  };
  // Each helper returns a closure that captures the literal's pointer, so parsing happens only
  // when run() is called inside the loop.
  auto note = [](const char* text) {
    return [=] {
      auto r = note_from_value(json::parse(text));
      return r.ok() ? std::string("ok") : r.error();
    };
  };
  auto claude = [](const char* text) {
    return [=] {
      auto r = claude_msg_from_value(json::parse(text));
      return r.ok() ? std::string("ok") : r.error();
    };
  };
  auto items = [](const char* text) {
    return [=] {
      auto r = items_from_value(json::parse(text));
      return r.ok() ? std::string("ok") : r.error();
    };
  };
  // A note or item array that is too long reads "fewer elements in array" here, whereas the text
  // reader reports trailing characters. An empty claude list is "ok" because every field has a
  // default.
  const Case cases[] = {
      {"note as a string", note(R"("abc")"), "invalid type: string \"abc\", expected struct Note"},
      {"null title", note(R"({"title":null})"), "invalid type: null, expected a string"},
      {"item without t", note(R"({"items":[{"done":true}]})"), "missing field `t`"},
      {"items as a map", note(R"({"items":{}})"), "invalid type: map, expected a sequence"},
      {"note array too long", note(R"(["a","b","c",[],5])"),
       "invalid length 5, expected fewer elements in array"},
      {"item array too long", items(R"([["a",true,1]])"),
       "invalid length 3, expected fewer elements in array"},
      {"item array too short", items("[[]]"),
       "invalid length 0, expected struct Item with 2 elements"},
      {"items not a list", items(R"({"t":"a"})"), "invalid type: map, expected a sequence"},
      {"at with a fraction", claude(R"({"at":1.5})"),
       "invalid type: floating point `1.5`, expected i64"},
      {"at past i64", claude(R"({"at":18446744073709551615})"),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"text as a flag", claude(R"({"text":false})"),
       "invalid type: boolean `false`, expected a string"},
      {"claude as a list", claude("[]"), "ok"},
      {"negative at", claude(R"({"at":-5})"), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.error) << c.what;
  }
}

TEST(JsonFromValue, ReadsBothForms) {
  // The key "other" is ignored, and items mixes the array and object forms within one list.
  auto note = note_from_value(nlohmann::json::parse(
      R"({"title":"T","kind":"list","items":[["a"],{"t":"b","done":true}],"other":[1]})"));
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(*note, (Note{"T", "list", "", {{"a", false}, {"b", true}}}));

  auto msg = claude_msg_from_value(nlohmann::json::parse(R"(["id1","hello",1700000000000])"));
  ASSERT_TRUE(msg.ok()) << msg.error();
  EXPECT_EQ(*msg, (ClaudeMsg{"id1", "hello", 1700000000000}));
}

}  // namespace
}  // namespace bw
