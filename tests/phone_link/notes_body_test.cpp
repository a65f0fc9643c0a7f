// How the /notes body is read: the 4 MiB limit, UTF-8, chunked framing, "100 Continue".
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "phone_link/phone_link_fixture.h"
#include "phone_link/phone_routes.h"

namespace bw::testing {
namespace {

// Every /notes case below that is cut short, badly framed or not UTF-8 expects exactly this body,
// so it is compared in full rather than by prefix.
constexpr const char* kNotWhole =
    R"({"error":"The notes didn't arrive whole - try again","ok":false})";
// "TESTPC" in the message is the COMPUTERNAME value the fixture sets in SetUp.
// BodyIsReadUpToTheLimitAndNoFurther only checks that the answer starts with it.
constexpr const char* kTaken =
    R"({"ok":true,"queued":false,"msg":"Sent - in the Inbox on TESTPC","doc":""})";

// Splits `body` into chunks of `piece` bytes, each with a hex size line carrying an extension,
// then the zero chunk and one trailer field, so the server must skip both. A 25-byte body with
// piece 10 gives sizes a, a, 5. A piece of 0 never advances the loop.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  // An empty body yields only the last chunk and trailer.
  return out + "0\r\nTrailer: x\r\n\r\n";
}

// When `is_chunked` is true, `length` is ignored and no Content-Length is sent.
std::string notes_head(bool is_chunked, std::size_t length) {
  std::string head = "POST /notes?k=1234 HTTP/1.1\r\nHost: pc\r\n";
  head += is_chunked ? "Transfer-Encoding: chunked\r\n"
                     : "Content-Length: " + std::to_string(length) + "\r\n";
  return head + "\r\n";
}

// `{"notes":[{"title":"aaa…"}]}` padded with `fill` so that it is `size` bytes long.
std::string note_of_size(std::size_t size, char fill = 'a') {
  std::string start = R"({"notes":[{"title":")";
  std::string end = R"("}]})";
  // The fixed parts are 20 and 4 bytes, so `size` must be at least 24 or the subtraction wraps. A
  // size of 30 gives 6 fill bytes.
  return start + std::string(size - start.size() - end.size(), fill) + end;
}

// Each test starts with a server on default options and the fixture's fresh state.
class NotesBodyTest : public PhoneLinkTest {
 protected:
  void SetUp() override {
    PhoneLinkTest::SetUp();
    start_server();
  }
  std::size_t inbox_size() { return lock_state()->inbox.size(); }
};

TEST_F(NotesBodyTest, BodyIsReadUpToTheLimitAndNoFurther) {
  const std::size_t limit = kNotesBodyLimit;
  std::string cut_in_char = note_of_size(limit + 100);
  // The first byte of the two-byte character is the last byte inside the limit and the second lies
  // just past it. A reader that stops at the limit then holds half a character.
  cut_in_char.replace(limit - 1, 2, "\xc3\xa9");  // "é" across the limit
  std::string value_then_blanks = R"({"notes":[{"title":"x"}]})";
  // The JSON value plus blanks fill the limit exactly, so the junk after them lies wholly past it.
  // A 200 shows those bytes are never parsed.
  value_then_blanks += std::string(limit - value_then_blanks.size(), ' ') + "not json at all";

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer_start;
    std::size_t notes_taken;
  };
  // A note longer than the limit is cut inside its string, so the parser's own EOF error comes
  // back. Only its start is compared, because the column depends on the limit.
  std::vector<Case> cases{
      {"exactly the limit", note_of_size(limit), 200, kTaken, 1},
      {"JSON running past the limit", note_of_size(limit + 1000), 400,
       R"({"error":"Bad notes: EOF while parsing a string at line 1 column )", 0},
      {"character cut by the limit", cut_in_char, 400, kNotWhole, 0},
      {"what lies past the limit is never read", value_then_blanks, 200, kTaken, 1},
      {"not UTF-8", std::string("{\"notes\":[{\"title\":\"\xff\"}]}"), 400, kNotWhole, 0},
      {"UTF-8 surrogate", std::string("{\"notes\":[{\"title\":\"\xed\xa0\x80\"}]}"), 400, kNotWhole,
       0},
  };
  // Each case runs once with Content-Length and once chunked in 300000-byte pieces, so the limit
  // falls inside a chunk unless it is a multiple of 300000.
  for (bool is_chunked : {false, true}) {
    for (const Case& c : cases) {
      std::size_t before = inbox_size();
      std::string raw =
          notes_head(is_chunked, c.body.size()) + (is_chunked ? chunked(c.body, 300000) : c.body);
      Answer answer = parse_answer(round_trip(port_, raw));
      EXPECT_EQ(answer.status, c.status) << c.name << (is_chunked ? " (chunked)" : "");
      EXPECT_TRUE(answer.body.starts_with(c.answer_start))
          << c.name << (is_chunked ? " (chunked)" : "") << ": " << answer.body.substr(0, 200);
      // The inbox keeps growing across cases, so only the growth per request is compared.
      EXPECT_EQ(inbox_size() - before, c.notes_taken) << c.name;
    }
  }
}

TEST_F(NotesBodyTest, BrokenFramingMeansTheNotesDidNotArriveWhole) {
  std::string body = R"({"notes":[{"title":"x"}]})";
  std::string many_trailers;
  for (int i = 0; i < 2000; ++i) many_trailers += "X-Trailer: 0123456789\r\n";
  struct Case {
    const char* name;
    std::string raw;
  };
  // The 25-byte body is framed as 3 bytes (no line end where one is due), as 0x100 bytes (too few
  // arrive), and under a Content-Length 10 bytes too long. There are also 2000 trailer lines of 23
  // bytes each.
  for (const Case& c : std::vector<Case>{
           {"chunk size not hex", notes_head(true, 0) + "zz\r\n" + body + "\r\n0\r\n\r\n"},
           {"chunk longer than said", notes_head(true, 0) + "3\r\n" + body + "\r\n0\r\n\r\n"},
           {"connection ends inside a chunk", notes_head(true, 0) + "100\r\n" + body},
           {"connection ends before the length", notes_head(false, body.size() + 10) + body},
           {"more trailer fields than a head may hold",
            notes_head(true, 0) + "19\r\n" + body + "\r\n0\r\n" + many_trailers + "\r\n"},
       }) {
    UniqueFd fd = connect_to(port_);
    // After sending, the write side is shut, so the server sees the stream end instead of waiting
    // out its read time-out.
    send_bytes(fd.get(), c.raw);
    ::shutdown(fd.get(), SHUT_WR);
    Answer answer = parse_answer(read_to_end(fd.get()));
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, kNotWhole) << c.name;
  }
  // None of the broken uploads may leave a note behind.
  EXPECT_EQ(inbox_size(), 0u);
}

TEST_F(NotesBodyTest, ChunkedFramingThatHttpAllowsIsRead) {
  const std::string body = R"({"notes":[{"title":"x"}]})";  // 25 bytes, 0x19
  struct Case {
    const char* name;
    std::string chunks;
  };
  for (const Case& c : std::vector<Case>{
           {"leading zeros", "00000000000000000019\r\n" + body + "\r\n000\r\n\r\n"},
           {"blank before an extension", "19 ;name=\"v\"\r\n" + body + "\r\n0\r\n\r\n"},
           {"bare line feeds", "19\n" + body + "\n0\n\n"},
           {"one byte a chunk", chunked(body, 1)},
       }) {
    std::size_t before = inbox_size();
    // Leading zeros, a blank before the extension, bare line feeds and 25 one-byte chunks must all
    // decode to the same 25-byte body.
    Answer answer = parse_answer(round_trip(port_, notes_head(true, 0) + c.chunks));
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.body, kTaken) << c.name;
    EXPECT_EQ(inbox_size() - before, 1u) << c.name;
  }
}

TEST_F(NotesBodyTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  std::string body = R"({"notes":[{"title":"x"}]})";
  std::string head =
      "POST /notes?k=1234 HTTP/1.1\r\nHost: pc\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  UniqueFd fd = connect_to(port_);
  send_bytes(fd.get(), head);
  // The reply is 25 bytes and the buffer is zeroed, so the received text stays terminated for the
  // std::string built from it below. MSG_WAITALL waits for all 25 bytes.
  char interim[64] = {};
  std::string expected = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(::recv(fd.get(), interim, expected.size(), MSG_WAITALL),
            static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(std::string(interim), expected);
  send_bytes(fd.get(), body);
  Answer answer = parse_answer(read_to_end(fd.get()));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kTaken);

  // A wrong PIN is refused before the phone sends its body.
  std::string wrong =
      "POST /notes?k=0000 HTTP/1.1\r\nHost: pc\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\n";
  // No body is ever sent. The read ends only because the server answers and closes, and the status
  // line being first shows no 100 Continue came before it.
  std::string raw = round_trip(port_, wrong);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << raw;
}

}  // namespace
}  // namespace bw::testing
