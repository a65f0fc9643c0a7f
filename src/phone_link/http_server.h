// The phone's HTTP server: a TCP listener bound once at set-up, and the accept loop that gives
// every connection a thread of its own. Each connection carries one request; every answer closes
// it.
//
// Set-up, in order:
//   auto server = bind_phone_server();          // nothing when no port could be bound
//   store server->port in the state;            // before the loop starts: the loop may reset it
//   std::thread([s = std::move(*server)]() mutable { http_accept_loop(std::move(s)); }).detach();
//   std::thread(discovery_responder, port).detach();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/unique_fd.h"
#include "phone_link/http_request.h"

namespace bw {

// A bound, listening TCP socket (close-on-exec, address reuse on) and its port.
struct PhoneServer {
  UniqueFd listener;
  std::uint16_t port = 0;
};

// 0.0.0.0:47840, else 0.0.0.0 on any free port; nothing when both fail. Also makes sure that a
// write to a closed connection (SIGPIPE) can never end the program.
std::optional<PhoneServer> bind_phone_server();

// One try at the given IPv4 address and port (0: any free port).
std::optional<PhoneServer> bind_phone_server_at(std::string_view ipv4_address, std::uint16_t port);

struct PhoneServerOptions {
  // Connections open at once, in all and from one address. When a newcomer finds no room, the
  // connection that has waited longest without a complete head (or drains after its answer) is
  // closed for it: one of the newcomer's own address when that address is at its limit, else one
  // of the address holding the most connections. A request being served is never closed so;
  // when every connection is being served, the newcomer is closed unanswered.
  std::size_t max_connections = 64;
  std::size_t max_per_address = 16;
  // A read or write that waits io_timeout ends its connection; the request line and headers must
  // arrive within head_timeout, and the whole request, body included, within request_timeout
  // (see IoTimeouts for the figure).
  std::chrono::milliseconds io_timeout{20000};
  std::chrono::milliseconds head_timeout{20000};
  std::chrono::milliseconds request_timeout{IoTimeouts{}.request};
  // The PIN throttle's clock (steady clock when empty) and where "!!!" lines go (the diagnostic
  // log when empty).
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::string_view line)> diag;
  // Runs `body` on a new detached thread; false when no thread could be started. Real threads
  // when empty.
  std::function<bool(std::function<void()> body)> start_thread;
};

// Thread body; owns the server. Accepts connections and starts one thread per connection, which
// answers its request with handle_phone_request. Transient accept errors are retried. When the
// listener fails for good it is closed, the state's port becomes 0 and a "!!!" diagnostic line is
// written. A stop request (tests) ends the loop and waits for the connections in flight.
void http_accept_loop(PhoneServer server, PhoneServerOptions options = {},
                      std::stop_token stop = {});

}  // namespace bw
