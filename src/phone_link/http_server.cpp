#include "phone_link/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_info.h"
#include "core/app_state.h"
#include "core/diag_log.h"
#include "phone_link/http_request.h"
#include "phone_link/ipv4_socket.h"
#include "phone_link/phone_routes.h"
#include "phone_link/pin_throttle.h"

namespace bw {

namespace {

// What the connection threads of one server share; it lives as long as the last of them.
struct ServerShared {
  explicit ServerShared(const PhoneServerOptions& options)
      : max_connections(options.max_connections),
        max_per_address(options.max_per_address),
        timeouts{options.io_timeout, options.head_timeout},
        throttle(options.clock, options.diag) {}

  // Takes a place for one connection from `peer`; false when the limits are reached.
  bool take_place(const std::string& peer) {
    std::lock_guard lock(mutex);
    std::size_t& from_peer = per_address[peer];
    if (active >= max_connections || from_peer >= max_per_address) {
      if (from_peer == 0) per_address.erase(peer);
      return false;
    }
    ++active;
    ++from_peer;
    return true;
  }

  void give_back(const std::string& peer) {
    std::lock_guard lock(mutex);
    --active;
    auto it = per_address.find(peer);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    if (active == 0) all_closed.notify_all();
  }

  const std::size_t max_connections;
  const std::size_t max_per_address;
  const IoTimeouts timeouts;
  PinThrottle throttle;
  std::mutex mutex;
  std::condition_variable all_closed;
  std::size_t active = 0;
  std::map<std::string, std::size_t> per_address;
};

// One accepted connection and its place, taken when it is made (`placed` false: over the
// limits). The place is given back when the connection goes, whether its thread ran or could not
// be started.
struct Connection {
  Connection(std::shared_ptr<ServerShared> shared, UniqueFd socket, std::string peer)
      : shared(std::move(shared)), socket(std::move(socket)), peer(std::move(peer)) {
    placed = this->shared->take_place(this->peer);
  }
  ~Connection() {
    if (placed) shared->give_back(peer);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<ServerShared> shared;
  UniqueFd socket;
  std::string peer;
  bool placed = false;
};

// The thread body of one connection: its one request, answered. Nothing escapes it.
void request_thread(const std::shared_ptr<Connection>& connection) {
  try {
    auto request = receive_request(std::move(connection->socket), connection->peer,
                                   connection->shared->timeouts);
    if (request) handle_phone_request(std::move(*request), connection->shared->throttle);
  } catch (...) {
    // The connection closes unanswered; the server goes on.
  }
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {  // no thread, or no memory for one
    return false;
  }
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

enum class AcceptError { kRetry, kPause, kFatal };

AcceptError classify_accept_error(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return AcceptError::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::kPause;  // out of descriptors or memory: wait for some to come back
    default:
      return AcceptError::kFatal;
  }
}

// Waits for the listener or the stop signal (a listener of -1: only the stop signal, for a pause).
enum class Wake { kConnection, kStopped, kFailed };
Wake wait_for_connection(int listener, int stop_fd, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wake::kFailed;
    if (fds[1].revents) return Wake::kStopped;
    return Wake::kConnection;  // also on time-out and listener errors: accept() tells
  }
}

}  // namespace

std::optional<PhoneServer> bind_phone_server_at(std::string_view ipv4_address, std::uint16_t port) {
  // A write to a connection the phone has closed must never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Address reuse: a restart gets its port back while old connections of the last run linger.
  auto fd = bind_ipv4_socket(SOCK_STREAM, ipv4_address, port, /*reuse_address=*/true);
  if (!fd || ::listen(fd->get(), 128) != 0) return std::nullopt;
  std::uint16_t bound = bound_port(fd->get());
  if (bound == 0) return std::nullopt;
  return PhoneServer{std::move(*fd), bound};
}

std::optional<PhoneServer> bind_phone_server() {
  if (auto server = bind_phone_server_at("0.0.0.0", kHttpPort)) return server;
  return bind_phone_server_at("0.0.0.0", 0);
}

void http_accept_loop(PhoneServer server, PhoneServerOptions options, std::stop_token stop) {
  auto diag = options.diag ? options.diag : [](std::string_view line) { diag_log_write(line); };
  auto start_thread = options.start_thread ? options.start_thread : start_detached;
  auto shared = std::make_shared<ServerShared>(options);

  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [&] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd.get(), &one, sizeof one);
  });

  std::string failure;
  for (;;) {
    Wake wake = wait_for_connection(server.listener.get(), stop_fd.get(), -1);
    if (wake == Wake::kStopped) break;
    if (wake == Wake::kFailed) {
      failure = std::strerror(errno);
      break;
    }
    sockaddr_storage peer_address{};
    socklen_t length = sizeof peer_address;
    int fd = ::accept4(server.listener.get(), reinterpret_cast<sockaddr*>(&peer_address), &length,
                       SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      AcceptError kind = classify_accept_error(error);
      if (kind == AcceptError::kFatal) {
        failure = std::strerror(error);
        break;
      }
      if (kind == AcceptError::kPause &&
          wait_for_connection(-1, stop_fd.get(), 100) == Wake::kStopped) {
        break;
      }
      continue;
    }
    UniqueFd socket(fd);
    // Whatever fails here (no thread, no memory) drops only this connection, with its place;
    // nothing may end the loop.
    try {
      auto connection =
          std::make_shared<Connection>(shared, std::move(socket), address_text(peer_address));
      if (!connection->placed) continue;  // over the limits: closed unanswered
      start_thread([connection] { request_thread(connection); });
    } catch (...) {
    }
  }

  if (!failure.empty()) {
    server.listener.reset();
    {
      auto state = lock_state();
      state->port = 0;
    }
    diag("!!! phone link: the HTTP server stopped (" + failure +
         ") - the phone can't connect until Brindlewick PC starts again");
    return;
  }
  // Stopped: let the connections in flight finish before the caller tears anything down.
  server.listener.reset();
  std::unique_lock lock(shared->mutex);
  shared->all_closed.wait(lock, [&] { return shared->active == 0; });
}

}  // namespace bw
