// One HTTP/1.x request on its own connection: the head as sent, a body read on demand and no
// further than asked, and the one answer that closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace bw {

struct RequestHead {
  std::string method;
  std::string target;  // exactly as sent: nothing decoded or normalised
  std::uint64_t content_length = 0;
  bool chunked = false;
  bool expect_continue = false;  // the client waits for "100 Continue" before the body
};

// The request line and header fields (without the blank line that ends them). Bare line feeds
// are taken for CR LF. Fails on anything malformed, including unusable body framing (a length
// that is not a number, two different lengths, a length with chunked, another transfer coding,
// chunked in HTTP/1.0).
Result<RequestHead> parse_request_head(std::string_view head);

struct IoTimeouts {
  // One read or write that waits this long ends the connection.
  std::chrono::milliseconds io{20000};
  // The request line and headers must have arrived this long after the connection was taken.
  std::chrono::milliseconds head{20000};
  // Head and body together, whatever the pace of the single reads: a client that sends a byte
  // now and then cannot hold a connection for ever. 120 s lets the largest body (4 MiB) arrive
  // at 280 kbit/s, far below what a weak home Wi-Fi still carries; the answer is not counted.
  std::chrono::milliseconds request{120000};
};

// What the server hears of a connection's progress, so that it can make room when it is full.
// Both may be empty.
struct ConnectionHooks {
  // The head is complete and the request is about to be served. False when the server has
  // already closed the connection to make room: the request is then dropped unanswered.
  std::function<bool()> head_received;
  // The answer is out; what follows is only reading and dropping what the client still sends.
  std::function<void()> answered;
};

class HttpRequest {
 public:
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  ~HttpRequest() = default;

  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  // The client's address as text ("192.168.1.20").
  const std::string& peer() const { return peer_; }

  // The body, at most `limit` bytes: what is beyond is not read. Fails when the connection ends
  // or stalls before the body does, the request's deadline passes, or the chunked framing is
  // broken. Sends "100 Continue"
  // first when the client waits for it.
  Result<std::string> read_body(std::size_t limit);

 private:
  friend std::optional<HttpRequest> receive_request(UniqueFd, std::string, IoTimeouts,
                                                    ConnectionHooks);
  friend void send_reply(HttpRequest, std::uint16_t, std::string_view);
  HttpRequest(UniqueFd socket, std::string peer, RequestHead head, std::string buffered,
              IoTimeouts timeouts, std::chrono::steady_clock::time_point deadline,
              ConnectionHooks hooks);

  bool fill();  // reads more input into buffered_; false on end, error or time-out
  // How long the next read may wait: the read time-out, or less when the deadline is nearer.
  std::chrono::milliseconds read_wait() const;
  Result<std::string> read_chunked(std::size_t limit);
  std::optional<std::string> read_line();

  UniqueFd socket_;
  std::string peer_;
  RequestHead head_;
  std::string buffered_;  // input read past what has been consumed
  std::size_t consumed_ = 0;
  IoTimeouts timeouts_;
  std::chrono::steady_clock::time_point deadline_;  // for the whole request, head and body
  ConnectionHooks hooks_;
  bool continue_sent_ = false;
  bool body_done_ = false;  // the whole body has been read, nothing of it waits on the socket
};

// Reads the head of the request on a connected socket. A malformed head is answered with 400 and
// the error reply "bad request"; a connection that ends or stalls first is closed unanswered.
// The time-outs count from this call.
std::optional<HttpRequest> receive_request(UniqueFd socket, std::string peer, IoTimeouts timeouts,
                                           ConnectionHooks hooks = {});

// Writes the answer with the status, the four fixed headers (one Content-Type, CORS for any
// origin), the length and "Connection: close", then closes the connection. Whether the client
// got it is not looked at. Consumes the request, so each request is answered once.
void send_reply(HttpRequest request, std::uint16_t status, std::string_view body);

// The status line, headers and body exactly as send_reply writes them; the date is fixed by the
// caller so that tests can compare bytes.
std::string format_reply(std::uint16_t status, std::string_view body, bool head_only,
                         std::string_view http_date);

}  // namespace bw
