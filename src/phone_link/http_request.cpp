/*
 * Reads one HTTP/1.x request from a connected socket and writes a single reply that closes the
 * connection. receive_request gathers input until the blank line after the head, within a byte cap
 * and a deadline for the head. parse_request_head then checks the request line and the framing
 * headers. The HttpRequest keeps the bytes already read past the head in buffered_, from offset
 * consumed_. read_body takes a Content-Length or chunked body from that buffer and then the
 * socket. Each wait is bounded by the io timeout and by the deadline for the whole request.
 * send_reply sends the answer, half-closes the socket and drains any body not yet read.
 */
#include "phone_link/http_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "phone_link/phone_bodies.h"

namespace bw {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A head larger than this gets a 400 answer. The same bound limits the total size of chunk
// trailers.
constexpr std::size_t kMaxHeadBytes = 16384;
// The longest framing line allowed, such as a chunk-size line or a trailer line, while no newline
// has arrived.
constexpr std::size_t kMaxFramingLine = 4096;
constexpr std::size_t kReadChunk = 65536;
// After the answer, input the client is still sending is read and dropped this long, so that
// closing does not reset the connection before the client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};

// (c | 0x20) folds ASCII capital letters to small ones; for example, 'A' (0x41) becomes 'a'
// (0x61). Only letters land in 'a'..'z' after the fold, so other bytes, including bytes of 0x80
// and above, fall through to the punctuation list.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Method names and header names must be non-empty and made only of token characters.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Folds ASCII only, whatever the locale; header names and the values "chunked" and "100-continue"
// compare this way.
bool equals_ascii_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Removes only spaces and tabs, the blanks that may surround a header value or a chunk size.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What is left until `deadline`, never below zero.
std::chrono::milliseconds time_left(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Waits until the socket has input, at most `timeout`. False on time-out or error.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  // After EINTR, poll runs again with the time that is left recomputed, so a signal never
  // stretches the wait past `timeout`.
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads what is there, after waiting at most `timeout` for it. 0 on end, error or time-out, and
// when no time is left at all.
std::size_t receive_some(int fd, char* into, std::size_t size, std::chrono::milliseconds timeout) {
  // A return of 0 covers end of stream, error and time-out alike; every caller treats 0 as
  // "nothing more will come".
  if (timeout.count() <= 0 || !wait_readable(fd, timeout)) return 0;
  for (;;) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// A loop, because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. With SO_SNDTIMEO set, a send that stays blocked fails, and this
// returns false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// For example, 2500 ms becomes tv_sec 2 and tv_usec 500000.
void set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads and drops input until the client closes, or kLingerTime has passed.
void drain_input(int fd) {
  // Each read waits at most the time left. The drain stops at the first read that returns nothing
  // or when the deadline passes.
  auto deadline = SteadyClock::now() + kLingerTime;
  char scratch[kReadChunk];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return;
    if (receive_some(fd, scratch, sizeof scratch, left) == 0) return;
  }
}

// Any status not listed here is sent with the phrase "Unknown".
const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Unknown";
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT", English names whatever the locale.
std::string http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // If gmtime_r fails, the result is empty and format_reply leaves the Date header out. The % 7
  // and % 12 keep the table indexes in range.
  if (!gmtime_r(&now, &utc)) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// Only plain digits are accepted: no sign, no blanks and no empty value. Up to 18 digits stays
// below 10^18, which fits in 64 bits, so the multiplication cannot overflow.
Result<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 18) return fail("bad content length");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("bad content length");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Where the head ends: the offset just past the blank line, or npos when it has not arrived.
// `begin` is where the request line starts (empty lines before it are skipped).
std::size_t find_head_end(std::string_view input, std::size_t begin, std::size_t& head_size) {
  // Walks the input line by line from `begin`. The first line that is empty after its CR is
  // removed ends the head, and head_size leaves that blank line out. For "GET / HTTP/1.1\r\nHost:
  // a\r\n\r\n" with begin 0, the blank line starts at 25, so head_size is 25 and the result is 27.
  std::size_t pos = begin;
  for (;;) {
    std::size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    if (strip_cr(input.substr(pos, nl - pos)).empty() && pos > begin) {
      head_size = pos - begin;
      return nl + 1;
    }
    pos = nl + 1;
  }
}

// Skips blank lines sent before the request line, whether they end in CRLF or a bare LF; for
// example, "\r\n\nGET" gives 3. A lone CR stops the skipping.
std::size_t skip_leading_blank_lines(std::string_view input) {
  std::size_t pos = 0;
  for (;;) {
    if (input.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (input.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return pos;
    }
  }
}

}  // namespace

// The request line is split at its first two spaces. Any further space stays in the version and
// fails the version check, so only "METHOD target HTTP/1.x" passes. The target may hold no control
// byte and no space.
Result<RequestHead> parse_request_head(std::string_view head) {
  RequestHead out;
  std::size_t line_end = head.find('\n');
  std::string_view request_line =
      strip_cr(head.substr(0, line_end == std::string_view::npos ? head.size() : line_end));
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail("bad request line");
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return fail("bad request line");
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return fail("bad request target");
  }
  bool http11 = version == "HTTP/1.1";
  if (!http11 && version != "HTTP/1.0") return fail("unsupported HTTP version");
  out.method = method;
  out.target = target;

  bool have_length = false;
  bool have_coding = false;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 1;
  while (pos < head.size()) {
    std::size_t nl = head.find('\n', pos);
    std::string_view line =
        strip_cr(head.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    // receive_request passes the head without its closing blank line, so any blank line found here
    // is inside the head.
    if (line.empty()) return fail("blank line inside the head");
    if (line.front() == ' ' || line.front() == '\t') return fail("folded header line");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return fail("bad header line");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
      return fail("bad header value");
    }
    if (equals_ascii_caseless(name, "Content-Length")) {
      auto length = parse_length(value);
      if (!length) return fail(length.error());
      // Repeated Content-Length headers are accepted only when they all carry the same number.
      if (have_length && *length != out.content_length) return fail("two content lengths");
      have_length = true;
      out.content_length = *length;
    } else if (equals_ascii_caseless(name, "Transfer-Encoding")) {
      // Only one Transfer-Encoding header, with the single coding "chunked", is accepted. Any
      // other value, a list included, or a second header is refused.
      if (have_coding || !equals_ascii_caseless(value, "chunked")) {
        return fail("unsupported transfer coding");
      }
      have_coding = true;
      out.chunked = true;
    } else if (equals_ascii_caseless(name, "Expect")) {
      // Expect is honoured only in HTTP/1.1 and only as 100-continue; any other Expect value is
      // ignored.
      if (http11 && equals_ascii_caseless(value, "100-continue")) out.expect_continue = true;
    }
  }
  // A length together with chunked coding would leave two ways to find where the body ends, so the
  // request is refused.
  if (have_length && have_coding) return fail("content length and chunked together");
  // HTTP/1.0 has no chunked coding: such framing cannot be trusted.
  if (have_coding && !http11) return fail("chunked in HTTP/1.0");
  return out;
}

HttpRequest::HttpRequest(UniqueFd socket, std::string peer, RequestHead head, std::string buffered,
                         IoTimeouts timeouts, SteadyClock::time_point deadline,
                         ConnectionHooks hooks)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      head_(std::move(head)),
      buffered_(std::move(buffered)),
      timeouts_(timeouts),
      deadline_(deadline),
      hooks_(std::move(hooks)) {
  // body_done_ starts true only when no body is expected at all. send_reply then skips the drain.
  body_done_ = !head_.chunked && head_.content_length == 0;
}

// The io timeout, cut down to what is left of the request's deadline. For example, an io timeout
// of 10 s with 3 s left gives 3 s.
std::chrono::milliseconds HttpRequest::read_wait() const {
  return std::min(timeouts_.io, time_left(deadline_));
}

// Empties the buffer once everything in it is consumed. Once at least kReadChunk bytes are
// consumed, it cuts them off so the buffer does not keep growing. Then it appends one read,
// returning false when nothing arrived.
bool HttpRequest::fill() {
  if (consumed_ == buffered_.size()) {
    buffered_.clear();
    consumed_ = 0;
  } else if (consumed_ >= kReadChunk) {
    buffered_.erase(0, consumed_);
    consumed_ = 0;
  }
  std::size_t old = buffered_.size();
  buffered_.resize(old + kReadChunk);
  std::size_t n = receive_some(socket_.get(), buffered_.data() + old, kReadChunk, read_wait());
  buffered_.resize(old + n);
  return n > 0;
}

// Returns the next line without its CR or LF. It gives up when more than kMaxFramingLine bytes
// wait without a newline, or when a read brings nothing.
std::optional<std::string> HttpRequest::read_line() {
  for (;;) {
    std::size_t nl = buffered_.find('\n', consumed_);
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffered_.size() - consumed_ > kMaxFramingLine || !fill()) return std::nullopt;
  }
}

// Copies chunk data until the last chunk or until `limit` bytes are read. Only after the last
// chunk and its trailers is body_done_ set. A body cut by the limit leaves it false, so send_reply
// drains the rest.
Result<std::string> HttpRequest::read_chunked(std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto size_line = read_line();
    if (!size_line) return fail("the chunked body ended early");
    std::string_view digits = *size_line;
    // Chunk extensions after ';' are dropped before the hex digits are read.
    digits = trim_blanks(digits.substr(0, digits.find(';')));
    // Leading zeros are allowed; more than 15 digits that count would overflow.
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 15) return fail("bad chunk size");
    std::uint64_t size = 0;
    for (char c : digits) {
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return fail("bad chunk size");
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    if (size == 0) {
      // Trailer fields, up to the blank line, dropped; no more of them than a head may hold.
      for (std::size_t trailer_bytes = 0;;) {
        auto trailer = read_line();
        if (!trailer) return fail("the chunked body ended early");
        if (trailer->empty()) break;
        // The +2 counts each trailer line's ending as a CRLF.
        trailer_bytes += trailer->size() + 2;
        if (trailer_bytes > kMaxHeadBytes) return fail("too many trailer fields");
      }
      body_done_ = true;
      return out;
    }
    while (size > 0 && out.size() < limit) {
      if (consumed_ == buffered_.size() && !fill()) return fail("the chunked body ended early");
      // Takes the smallest of what is left of the chunk, what is buffered, and what is left under
      // the limit.
      std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>({size, buffered_.size() - consumed_, limit - out.size()}));
      out.append(buffered_, consumed_, take);
      consumed_ += take;
      size -= take;
    }
    if (size > 0) return out;  // the limit cut this chunk
    auto end = read_line();
    // The chunk's data must be followed by an empty line, the CRLF that ends the chunk.
    if (!end || !end->empty()) return fail("bad chunk end");
  }
  return out;
}

Result<std::string> HttpRequest::read_body(std::size_t limit) {
  // A request without a body gets an empty body back, and no 100 Continue is sent.
  if (body_done_ && !head_.chunked && head_.content_length == 0) return std::string();
  // 100 Continue goes out only once, and only when the body is actually asked for.
  if (head_.expect_continue && !continue_sent_) {
    continue_sent_ = true;
    if (!send_all(socket_.get(), "HTTP/1.1 100 Continue\r\n\r\n")) return fail("connection lost");
  }
  if (head_.chunked) return read_chunked(limit);

  // For example, a Content-Length of 5000 with a limit of 4096 reads 4096 bytes and leaves
  // body_done_ false.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(head_.content_length, limit));
  std::string out;
  out.reserve(want);
  // Bytes that arrived together with the head are used before the socket is read.
  std::size_t take = std::min(want, buffered_.size() - consumed_);
  out.append(buffered_, consumed_, take);
  consumed_ += take;
  while (out.size() < want) {
    std::size_t old = out.size();
    out.resize(std::min(want, old + kReadChunk));
    std::size_t n = receive_some(socket_.get(), out.data() + old, out.size() - old, read_wait());
    out.resize(old + n);
    if (n == 0) return fail("the body ended early");
  }
  // The body counts as done only when the whole declared length fitted within the limit.
  body_done_ = head_.content_length <= limit;
  return out;
}

std::optional<HttpRequest> receive_request(UniqueFd socket, std::string peer, IoTimeouts timeouts,
                                           ConnectionHooks hooks) {
  // The send timeout is set first, so that even the 400 reply cannot block forever.
  set_send_timeout(socket.get(), timeouts.io);
  const auto start = SteadyClock::now();
  const auto request_deadline = start + timeouts.request;
  // The head must arrive by the earlier of its own time-out and the request's deadline. The
  // request's deadline then bounds the body as well.
  const auto deadline = std::min(start + timeouts.head, request_deadline);
  std::string input;
  for (;;) {
    std::size_t begin = skip_leading_blank_lines(input);
    std::size_t head_size = 0;
    std::size_t end = find_head_end(input, begin, head_size);
    // Input over the cap fails only when no head end lies within the first kMaxHeadBytes. A short
    // head followed by body bytes that came in the same reads is still accepted.
    if (input.size() > kMaxHeadBytes && (end == std::string::npos || end > kMaxHeadBytes)) break;
    if (end != std::string::npos) {
      auto head = parse_request_head(std::string_view(input).substr(begin, head_size));
      if (!head) break;
      // A hook that refuses ends the request here without any answer.
      if (hooks.head_received && !hooks.head_received()) return std::nullopt;
      // Bytes past the head are handed on as the start of the body.
      return HttpRequest(std::move(socket), std::move(peer), std::move(*head), input.substr(end),
                         timeouts, request_deadline, std::move(hooks));
    }
    auto left = time_left(deadline);
    if (left.count() <= 0) return std::nullopt;
    std::size_t old = input.size();
    input.resize(old + 4096);
    std::size_t n =
        receive_some(socket.get(), input.data() + old, 4096, std::min(left, timeouts.io));
    input.resize(old + n);
    // The client closed, an error occurred, or the read timed out: no answer is sent.
    if (n == 0) return std::nullopt;
  }
  // Malformed: answer, and let the framing be; the connection closes anyway.
  if (hooks.head_received && !hooks.head_received()) return std::nullopt;
  // chunked = true keeps body_done_ false, so send_reply drains whatever the client is still
  // sending after the 400.
  RequestHead unknown;
  unknown.chunked = true;
  send_reply(HttpRequest(std::move(socket), std::move(peer), std::move(unknown), "", timeouts,
                         request_deadline, std::move(hooks)),
             400, error_reply("bad request"));
  return std::nullopt;
}

// The reply always ends with Connection: close. A 204 gets neither Content-Length nor body. A HEAD
// request gets the Content-Length of the body it would have received, but no body.
std::string format_reply(std::uint16_t status, std::string_view body, bool head_only,
                         std::string_view http_date) {
  std::string out;
  out.reserve(256 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out +=
      "\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n";
  bool no_content = status == 204;
  if (!no_content) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  if (!http_date.empty()) {
    out += "Date: ";
    out += http_date;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!no_content && !head_only) out += body;
  return out;
}

// The request is taken by value, so its socket closes when this returns. The order matters: the
// full reply goes out, then the write side is shut so the client sees the end of the reply, then
// the answered hook runs. Unread input is drained last, before the close.
void send_reply(HttpRequest request, std::uint16_t status, std::string_view body) {
  int fd = request.socket_.get();
  send_all(fd, format_reply(status, body, request.method() == "HEAD", http_date_now()));
  ::shutdown(fd, SHUT_WR);
  if (request.hooks_.answered) request.hooks_.answered();
  if (!request.body_done_) drain_input(fd);
  // The socket closes with the request.
}

}  // namespace bw
