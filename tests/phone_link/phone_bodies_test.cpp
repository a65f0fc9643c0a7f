/*
 * Checks the pure body functions without a server. parse_incoming turns an upload into notes and
 * messages or an error text, and the reply writers and outbox_to_json are compared byte for byte
 * with the JSON they produce.
 */
#include "phone_link/phone_bodies.h"

#include <gtest/gtest.h>

#include <vector>

namespace bw {
namespace {

// A body is either an object with "notes", where unknown fields may nest freely, or an array of a
// notes list and a messages list; a third element is trailing characters. Duplicate fields, null
// and a bare string are refused.
TEST(ParseIncoming, ReadsBothFormsAndReportsTheReaderError) {
  struct Case {
    std::string_view body;
    std::size_t notes, messages;
    std::string_view error_start;  // empty: reads
  };
  for (const Case& c : std::vector<Case>{
           {"{}", 0, 0, ""},
           {"[]", 0, 0, ""},
           {" {\"notes\":[{\"title\":\"a\"}],\"x\":{\"y\":[1,[2,{}]]}} \r\n", 1, 0, ""},
           {"[[{\"title\":\"a\"},{}]]", 2, 0, ""},
           {"[[],[{\"id\":\"m\",\"text\":\"hi\",\"at\":5}]]", 0, 1, ""},
           {"[[],[],[]]", 0, 0, "trailing characters"},
           {"{\"notes\":[],\"notes\":[]}", 0, 0, "duplicate field `notes` at line 1 column "},
           {"{\"notes\":null}", 0, 0, "invalid type: null"},
           {"{\"x\":[1,}", 0, 0, ""},
           {"{} x", 0, 0, "trailing characters at line 1 column "},
           {"", 0, 0, "EOF while parsing a value at line 1 column 0"},
           {"\"notes\"", 0, 0, "invalid type: string"},
       }) {
    auto incoming = parse_incoming(c.body);
    // This case has an empty error_start but must fail, so it is handled before the branch that
    // treats empty as success.
    if (c.body == "{\"x\":[1,}") {
      EXPECT_FALSE(incoming.ok()) << "a malformed extra value fails";
      continue;
    }
    if (c.error_start.empty()) {
      ASSERT_TRUE(incoming.ok()) << c.body << ": " << incoming.error();
      EXPECT_EQ(incoming->notes.size(), c.notes) << c.body;
      EXPECT_EQ(incoming->claude.size(), c.messages) << c.body;
    } else {
      ASSERT_FALSE(incoming.ok()) << c.body;
      EXPECT_TRUE(incoming.error().starts_with(c.error_start))
          << c.body << ": " << incoming.error();
      // Every error is expected to carry the reader's position text.
      EXPECT_NE(incoming.error().find(" at line "), std::string::npos) << incoming.error();
    }
  }
}

TEST(WriteReplies, KeysSortedExceptNotesReplyAndTextsEscapedOnlyWhereNeeded) {
  const std::string tricky = "q\" b\\ n\n t\t c\x01 s/ d\x7f \xc3\xa9";
  const std::string escaped = R"(q\" b\\ n\n t\t c\u0001 s/ d)"
                              "\x7f \xc3\xa9";
  NotesReply notes{true, true, tricky, "Plan.docx"};
  struct Case {
    std::string written, expected;
  };
  for (const Case& c : std::vector<Case>{
           {write_notes_reply(notes),
            R"({"ok":true,"queued":true,"msg":")" + escaped + R"(","doc":"Plan.docx"})"},
           {error_reply(tricky), R"({"error":")" + escaped + R"(","ok":false})"},
           {no_notes_reply("Nothing to send"),
            R"({"msg":"Nothing to send","ok":true,"queued":false})"},
           {ack_reply(), R"({"ok":true})"},
           {hello_reply({true, "d", "n", "b", "k", "o", "u"}),
            R"({"claude":true,"doc":"d","name":"n","ok":true,)"
            R"("relay":{"box":"b","key":"k","out":"o","url":"u"}})"},
           {outbox_reply({}), R"({"items":[],"ok":true})"},
       }) {
    EXPECT_EQ(c.written, c.expected);
  }
}

// Keys are sorted inside every object. Fields left unset come out as ts 0, posted false and claude
// false, and quotes and newlines in the note are escaped.
TEST(OutboxToJson, EveryFieldOfEveryRecordInListOrder) {
  OutNote list;
  list.uid = "0123456789abcdef";
  list.ts = -42;
  list.note = {"T\"", "list", "", {{"a", true}, {"b\n", false}}};
  list.claude = true;
  OutNote plain;
  plain.uid = "fedcba9876543210";
  plain.note = {"", "text", "line one\nline two \xe2\x9c\x93", {}};
  plain.posted = true;

  auto items = outbox_to_json({list, plain});
  EXPECT_EQ(items.dump(),
            R"([{"claude":true,"note":{"items":[{"done":true,"t":"a"},{"done":false,"t":"b\n"}],)"
            R"("kind":"list","text":"","title":"T\""},"posted":false,"ts":-42,)"
            R"("uid":"0123456789abcdef"},)"
            R"({"claude":false,"note":{"items":[],"kind":"text","text":"line one\nline two )"
            "\xe2\x9c\x93"
            R"(","title":""},"posted":true,"ts":0,"uid":"fedcba9876543210"}])");
  // What the phone reads back is what was sent.
  auto read_back = nlohmann::json::parse(outbox_reply({list, plain}));
  // Parsing the reply back restores the newline and the UTF-8 text exactly.
  EXPECT_EQ(read_back["items"][0]["note"]["items"][1]["t"], "b\n");
  EXPECT_EQ(read_back["items"][1]["note"]["text"], plain.note.text);
}

}  // namespace
}  // namespace bw
