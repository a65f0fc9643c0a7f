/*
 * Checks the bw JSON writers. json_string escapes and repairs text, to_pretty_json writes one
 * field per line with two-space indentation, and to_compact_json writes no spaces at all.
 * write_pretty_json hands the same pretty text to a sink in non-empty pieces and stops when the
 * sink returns false. The round-trip tests feed the writers' output back into the json_read
 * readers, so both halves must agree on escapes, number ranges and field order.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.h"

namespace bw {
namespace {

TEST(JsonWrite, StringEscaping) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      // Neighbours of the bytes that are escaped stay as they are.
      {" !#[]~", R"(" !#[]~")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8 would make the file unreadable: each bad byte becomes U+FFFD.
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json);
  }
  // Plain text is passed over in blocks: the same characters at every place in a longer text,
  // at the start or end of a block or across two, are written the same.
  const std::string plain = "Ring the garage about the tyres";
  // Each case is embedded after 0 to 17 plain characters. With at = 9, for example, before is
  // "Ring the " and after is plain from index 2 ("ng the garage…"), so escapes land on differing
  // block boundaries. inner is the expected JSON without its outer quotes.
  for (const auto& c : cases) {
    const std::string inner = c.json.substr(1, c.json.size() - 2);
    for (std::size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(c.json + " after " + std::to_string(at) + " plain characters");
      const std::string before = plain.substr(0, at);
      const std::string after = plain.substr(at % 7);
      EXPECT_EQ(json_string(before + c.text + after), '"' + before + inner + after + '"');
    }
  }
}

TEST(JsonWrite, PrettyInboxText) {
  const std::vector<InNote> inbox = {
      {7, 1700000000, "Tue 14 Nov, 22:13", "wifi",
       Note{"Shop\t\"now\"",
            "list",
            "",
            {{"milk\n2%", true},
             {"\x01"
              "caf\xC3\xA9",
              false}}},
       "notes.docx - Tue 14 Nov, 22:14"},
      {8, -1, "r", "", Note{}, ""},
  };
  // Fields are written in a fixed order, each nesting level indents two more spaces, and an empty
  // list is written as [] on one line.
  EXPECT_EQ(to_pretty_json(inbox),
            "[\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"ts\": 1700000000,\n"
            "    \"received\": \"Tue 14 Nov, 22:13\",\n"
            "    \"via\": \"wifi\",\n"
            "    \"note\": {\n"
            "      \"title\": \"Shop\\t\\\"now\\\"\",\n"
            "      \"kind\": \"list\",\n"
            "      \"text\": \"\",\n"
            "      \"items\": [\n"
            "        {\n"
            "          \"t\": \"milk\\n2%\",\n"
            "          \"done\": true\n"
            "        },\n"
            "        {\n"
            "          \"t\": \"\\u0001caf\xC3\xA9\",\n"
            "          \"done\": false\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"added\": \"notes.docx - Tue 14 Nov, 22:14\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": 8,\n"
            "    \"ts\": -1,\n"
            "    \"received\": \"r\",\n"
            "    \"via\": \"\",\n"
            "    \"note\": {\n"
            "      \"title\": \"\",\n"
            "      \"kind\": \"\",\n"
            "      \"text\": \"\",\n"
            "      \"items\": []\n"
            "    },\n"
            "    \"added\": \"\"\n"
            "  }\n"
            "]");
}

TEST(JsonWrite, PrettySettingsPendingLogAndOutbox) {
  Settings s;
  s.doc = "/home/u/notes.odt";
  s.pin = "0420";
  s.linked = true;
  // Every Settings field is written, including those left at their defaults.
  EXPECT_EQ(to_pretty_json(s),
            "{\n"
            "  \"doc\": \"/home/u/notes.odt\",\n"
            "  \"pin\": \"0420\",\n"
            "  \"autostart\": false,\n"
            "  \"linked\": true,\n"
            "  \"auto_add\": false,\n"
            "  \"relay_box\": \"\",\n"
            "  \"relay_key\": \"\",\n"
            "  \"relay_out\": \"\"\n"
            "}");

  // The u64 maximum is written in full, with no exponent.
  EXPECT_EQ(to_pretty_json(
                std::vector<Batch>{{"Tue 14 Nov 2023, 22:13", {}, {3, 18446744073709551615u}}}),
            "[\n"
            "  {\n"
            "    \"when\": \"Tue 14 Nov 2023, 22:13\",\n"
            "    \"notes\": [],\n"
            "    \"ids\": [\n"
            "      3,\n"
            "      18446744073709551615\n"
            "    ]\n"
            "  }\n"
            "]");

  EXPECT_EQ(to_pretty_json(std::vector<LogLine>{{"Tue 14 Nov, 22:13", 2, "added", "2 notes"}}),
            "[\n"
            "  {\n"
            "    \"ts\": \"Tue 14 Nov, 22:13\",\n"
            "    \"n\": 2,\n"
            "    \"status\": \"added\",\n"
            "    \"msg\": \"2 notes\"\n"
            "  }\n"
            "]");

  EXPECT_EQ(
      to_pretty_json(std::vector<OutNote>{{"00ff", 5, Note{"t", "text", "x", {}}, true, false}}),
      "[\n"
      "  {\n"
      "    \"uid\": \"00ff\",\n"
      "    \"ts\": 5,\n"
      "    \"note\": {\n"
      "      \"title\": \"t\",\n"
      "      \"kind\": \"text\",\n"
      "      \"text\": \"x\",\n"
      "      \"items\": []\n"
      "    },\n"
      "    \"claude\": true,\n"
      "    \"posted\": false\n"
      "  }\n"
      "]");

  // An empty list is just "[]", with no newline inside.
  EXPECT_EQ(to_pretty_json(std::vector<Batch>{}), "[]");
  EXPECT_EQ(to_pretty_json(std::vector<LogLine>{}), "[]");
  EXPECT_EQ(to_pretty_json(std::vector<InNote>{}), "[]");
  EXPECT_EQ(to_pretty_json(std::vector<OutNote>{}), "[]");
}

TEST(JsonWrite, CompactForms) {
  const Note note{"T", "list", "", {{"a\"b", true}}};
  // The compact form uses the same field order as the pretty form and escapes strings the same
  // way.
  EXPECT_EQ(to_compact_json(note),
            R"({"title":"T","kind":"list","text":"","items":[{"t":"a\"b","done":true}]})");
  EXPECT_EQ(to_compact_json(std::vector<InNote>{{1, 2, "r", "internet", Note{}, ""}}),
            R"([{"id":1,"ts":2,"received":"r","via":"internet",)"
            R"("note":{"title":"","kind":"","text":"","items":[]},"added":""}])");
  EXPECT_EQ(to_compact_json(OutNote{"u", -3, Note{}, false, true}),
            R"({"uid":"u","ts":-3,"note":{"title":"","kind":"","text":"","items":[]},)"
            R"("claude":false,"posted":true})");
  EXPECT_EQ(to_compact_json(LogLine{"t", 60, "out", "m"}),
            R"({"ts":"t","n":60,"status":"out","msg":"m"})");
  EXPECT_EQ(to_compact_json(std::vector<LogLine>{}), "[]");
}

// Joins the pieces while checking that none is empty. Returning true tells the writer to continue,
// and whole confirms it reached the end.
std::string joined_pieces(const auto& value) {
  std::string text;
  const bool whole = write_pretty_json(value, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    text += piece;
    return true;
  });
  EXPECT_TRUE(whole);
  return text;
}

// Ids start at 1. added is non-empty only when id is a multiple of 3, so the elements differ in
// length.
std::vector<InNote> many_notes(std::size_t count) {
  std::vector<InNote> inbox;
  for (std::uint64_t id = 1; id <= count; ++id) {
    inbox.push_back({id, 1700000000, "Tue 14 Nov, 22:13", "wifi",
                     Note{"Note " + std::to_string(id), "text", "caf\xC3\xA9 \"x\"\nline two", {}},
                     id % 3 ? "" : "notes.docx - Tue 14 Nov, 22:14"});
  }
  return inbox;
}

// The text handed out in pieces is the whole text, whatever the size of the list and of its
// elements.
TEST(JsonWrite, PiecesMakeTheWholeText) {
  // 40,000 items, every fourth one done, make one note larger than a piece. It is inserted at
  // index 1000 so it falls mid-stream.
  Note big_list{"", "list", "", {}};
  for (int i = 0; i < 40000; ++i)
    big_list.items.push_back({"item " + std::to_string(i), i % 4 == 3});
  std::vector<InNote> with_big_one = many_notes(3000);
  with_big_one.insert(with_big_one.begin() + 1000, {9999, 1, "r", "wifi", big_list, ""});

  const struct {
    const char* label;
    std::vector<InNote> inbox;
  } cases[] = {
      {"empty", {}},
      {"one note", many_notes(1)},
      {"many pieces", many_notes(12000)},
      {"one note longer than a piece", with_big_one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Joined pieces must equal the one-shot text, whether the list is empty, one note, or large.
    EXPECT_EQ(joined_pieces(c.inbox), to_pretty_json(c.inbox));
  }

  Settings settings;
  settings.doc = "/home/u/notes.odt";
  EXPECT_EQ(joined_pieces(settings), to_pretty_json(settings));
  const std::vector<Batch> pending = {{"w", {big_list, Note{}}, {1, 2}}, {"v", {}, {}}};
  EXPECT_EQ(joined_pieces(pending), to_pretty_json(pending));
  const std::vector<LogLine> log(60, {"Tue 14 Nov, 22:13", 2, "added", "2 notes"});
  EXPECT_EQ(joined_pieces(log), to_pretty_json(log));
  const std::vector<OutNote> outbox = {{"u", 9, big_list, true, false}};
  EXPECT_EQ(joined_pieces(outbox), to_pretty_json(outbox));
}

// A sink that refuses a piece (a write that failed) ends the writing there.
TEST(JsonWrite, PiecesStopWhenTheSinkRefuses) {
  int pieces = 0;
  // A sink that refuses its first piece makes the writer return false without asking for another
  // piece, so pieces stays 1.
  EXPECT_FALSE(write_pretty_json(many_notes(12000), [&](std::string_view) {
    ++pieces;
    return false;
  }));
  EXPECT_EQ(pieces, 1);
  EXPECT_FALSE(write_pretty_json(Settings{}, [](std::string_view) { return false; }));
}

// What the writers produce, the reader takes back unchanged.
TEST(JsonWrite, ReaderTakesBackWhatWasWritten) {
  // The note covers every short escape, control bytes, a four-byte UTF-8 character and an empty
  // item text. The ids hold the u64 maximum and the i64 minimum.
  const Note tricky{"\"\\/\b\f\n\r\t",
                    std::string("\0\x1f\x7f", 3),
                    "\xF0\x9F\x98\x80 caf\xC3\xA9",
                    {{"", false}, {"x", true}}};
  const std::vector<InNote> inbox = {
      {18446744073709551615u, -9223372036854775807 - 1, "r", "wifi", tricky, "a"}};
  auto inbox_back = deserialize_in_notes(to_pretty_json(inbox));
  ASSERT_TRUE(inbox_back.ok()) << inbox_back.error();
  EXPECT_EQ(*inbox_back, inbox);

  const std::vector<Batch> pending = {{"w", {tricky, Note{}}, {1, 2}}};
  auto pending_back = deserialize_batches(to_pretty_json(pending));
  ASSERT_TRUE(pending_back.ok()) << pending_back.error();
  EXPECT_EQ(*pending_back, pending);

  const std::vector<OutNote> outbox = {{"u", 9, tricky, true, true}};
  // The compact output must be read back by the same reader as the pretty output.
  auto outbox_back = deserialize_out_notes(to_compact_json(outbox));
  ASSERT_TRUE(outbox_back.ok()) << outbox_back.error();
  EXPECT_EQ(*outbox_back, outbox);

  // Reading back through nlohmann::json and note_from_value must give the same result as the text
  // readers.
  auto note_back = note_from_value(nlohmann::json::parse(to_compact_json(tricky)));
  ASSERT_TRUE(note_back.ok()) << note_back.error();
  EXPECT_EQ(*note_back, tricky);
}

}  // namespace
}  // namespace bw
