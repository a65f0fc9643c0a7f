/*
 * Tests parse_request_head, which reads a request line and header lines into the method, target,
 * content length and the chunked and 100-continue flags, or refuses them with an error. Also tests
 * format_reply, which builds a whole reply with fixed content-type and cross-origin headers, a
 * Date header and "Connection: close".
 */
#include "phone_link/http_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace bw {
namespace {

// The target is kept exactly as sent, including percent escapes, the fragment and non-ASCII bytes.
// Header names and the chunked and 100-continue values match in any case, a bare \n ends a line,
// spaces around a length are skipped, and a repeated equal length is accepted.
TEST(ParseRequestHead, KeepsTheTargetAndReadsTheBodyFraming) {
  struct Case {
    std::string_view head;
    std::string_view method, target;
    std::uint64_t length;
    bool chunked, expect_continue;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /hello?k=12%33#x HTTP/1.1", "GET", "/hello?k=12%33#x", 0, false, false},
           {"OPTIONS * HTTP/1.0\nHost: pc", "OPTIONS", "*", 0, false, false},
           {"POST /notes HTTP/1.1\r\ncontent-length:  42 \r\nHost: pc", "POST", "/notes", 42, false,
            false},
           {"POST /notes HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7", "POST", "/notes", 7,
            false, false},
           {"POST /notes HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nEXPECT: 100-Continue", "POST",
            "/notes", 0, true, true},
           // A client of HTTP/1.0 does not wait for "100 Continue".
           {"POST /notes HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1", "POST", "/notes",
            1, false, false},
           {"GET /caf\xc3\xa9 HTTP/1.1", "GET", "/caf\xc3\xa9", 0, false, false},
       }) {
    auto head = parse_request_head(c.head);
    ASSERT_TRUE(head.ok()) << c.head << ": " << head.error();
    EXPECT_EQ(head->method, c.method) << c.head;
    EXPECT_EQ(head->target, c.target) << c.head;
    EXPECT_EQ(head->content_length, c.length) << c.head;
    EXPECT_EQ(head->chunked, c.chunked) << c.head;
    EXPECT_EQ(head->expect_continue, c.expect_continue) << c.head;
  }
}

// Refused: a broken request line, a version other than HTTP/1.0 or HTTP/1.1 in capitals, a control
// byte in the target, and folded or badly named headers. Also refused: a length that is negative,
// empty, too big or given twice with different values, a transfer coding other than chunked or one
// given twice, chunked together with a length, and chunked from HTTP/1.0.
TEST(ParseRequestHead, RefusesWhatCannotBeFramedOrRead) {
  for (std::string_view head : {
           "",
           "GET",
           "GET /hello",
           "GET /a b HTTP/1.1",
           "GET  /hello HTTP/1.1",
           "G(T /hello HTTP/1.1",
           "GET /hello HTTP/1.2",
           "GET /hello http/1.1",
           "GET /a\x7f HTTP/1.1",
           "GET /hello HTTP/1.1\r\n Folded: x",
           "GET /hello HTTP/1.1\r\nName : x",
           "GET /hello HTTP/1.1\r\n: x",
           "GET /hello HTTP/1.1\r\nContent-Length: -1",
           "GET /hello HTTP/1.1\r\nContent-Length: ",
           "GET /hello HTTP/1.1\r\nContent-Length: 99999999999999999999",
           "GET /hello HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2",
           "GET /hello HTTP/1.1\r\nTransfer-Encoding: gzip",
           "GET /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
           "GET /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3",
           "POST /notes HTTP/1.0\r\nTransfer-Encoding: chunked",
       }) {
    EXPECT_FALSE(parse_request_head(head).ok()) << head;
  }
}

// A 200 reply carries Content-Length even when its body is left out for HEAD, and a 204 reply has
// none. The date text passes straight into the Date header.
TEST(FormatReply, WritesLengthExceptForNoContentAndNoBodyForHead) {
  const std::string fixed =
      "Content-Type: application/json; charset=utf-8\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n";
  const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  // Content-Length 11 is the byte count of the JSON body.
  EXPECT_EQ(format_reply(200, "{\"ok\":true}", false, "Sun, 06 Nov 1994 08:49:37 GMT"),
            "HTTP/1.1 200 OK\r\n" + fixed + "Content-Length: 11\r\n" + date +
                "Connection: close\r\n\r\n{\"ok\":true}");
  EXPECT_EQ(format_reply(200, "{\"ok\":true}", true, "Sun, 06 Nov 1994 08:49:37 GMT"),
            "HTTP/1.1 200 OK\r\n" + fixed + "Content-Length: 11\r\n" + date +
                "Connection: close\r\n\r\n");
  EXPECT_EQ(format_reply(204, "", false, "Sun, 06 Nov 1994 08:49:37 GMT"),
            "HTTP/1.1 204 No Content\r\n" + fixed + date + "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace bw
