// Feeds arbitrary bytes to the HTTP request reader as one client's whole input, then reads the
// body and answers. The first byte picks the body limit: a small one, or the /notes limit. The
// body must never exceed its limit, and nothing may crash or wait on input that has ended.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/unique_fd.h"
#include "phone_link/http_request.h"
#include "phone_link/phone_routes.h"

namespace {

// The head as the reader finds it: after any blank lines, up to the first empty line (a bare
// line feed counts as CR LF). Nothing when it does not end.
std::optional<std::string_view> head_of(std::string_view input) {
  while (input.starts_with("\r\n") || input.starts_with("\n")) {
    input.remove_prefix(input.front() == '\r' ? 2 : 1);
  }
  for (std::size_t pos = 0;;) {
    std::size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = input.substr(pos, nl - pos);
    if ((line.empty() || line == "\r") && pos > 0) return input.substr(0, pos);
    pos = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] < 128 ? data[0] : bw::kNotesBodyLimit;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<bw::RequestHead> framing;
  if (auto head = head_of(input)) {
    if (auto parsed = bw::parse_request_head(*head)) framing = *parsed;
  }

  int ends[2];
  // A failure here after many runs means descriptors leak.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  bw::UniqueFd server(ends[0]);
  bw::UniqueFd client(ends[1]);
  // The client's whole input waits in the socket, then its end: every read ends at once.
  int buffer = static_cast<int>(input.size()) + 65536;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  while (!input.empty()) {
    ssize_t n = ::send(client.get(), input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // more than the socket holds: the rest is left out
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(client.get(), SHUT_WR);

  bw::IoTimeouts timeouts;
  timeouts.io = timeouts.head = timeouts.request = std::chrono::milliseconds(500);
  auto request = bw::receive_request(std::move(server), "fuzz", timeouts);
  if (!request) return 0;
  auto body = request->read_body(limit);
  if (body.ok() && body->size() > limit) std::abort();
  // A body framed by its length is that long, or cut at the limit.
  if (body.ok() && framing && !framing->chunked &&
      body->size() != std::min<std::uint64_t>(framing->content_length, limit)) {
    std::abort();
  }
  bw::send_reply(std::move(*request), body.ok() ? 200 : 400, "{}");
  return 0;
}
