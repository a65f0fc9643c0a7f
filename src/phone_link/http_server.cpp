#include "phone_link/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <vector>

#include "core/app_info.h"
#include "core/app_state.h"
#include "core/diag_log.h"
#include "phone_link/http_request.h"
#include "phone_link/ipv4_socket.h"
#include "phone_link/phone_routes.h"
#include "phone_link/pin_throttle.h"

namespace bw {

namespace {

// One connection's place among the limited ones. While its connection waits for its head, or
// has had its answer and only drains, the place may be taken back for a newcomer; while the
// request is being served, never.
struct Place {
  std::string peer;
  UniqueFd socket;  // a second descriptor of the connection's socket, to shut it from here
  bool serving = false;
  std::uint64_t closable_since = 0;  // order in which places became closable
  bool taken_back = false;
};

// What the connection threads of one server share; it lives as long as the last of them.
struct ServerShared {
  explicit ServerShared(const PhoneServerOptions& options)
      : max_connections(options.max_connections),
        max_per_address(options.max_per_address),
        timeouts{options.io_timeout, options.head_timeout, options.request_timeout},
        throttle(options.clock, options.diag) {}

  // Takes a place for a connection from `peer`. When the limits are reached, a closable place is
  // taken back to make room: one of the same address when that address is at its own limit,
  // else one of the address that holds the most places, the one closable for longest. Nothing
  // when no place can be had.
  std::shared_ptr<Place> take_place(const std::string& peer, int socket) {
    std::lock_guard lock(mutex);
    auto held = [&](const std::string& address) {
      auto it = per_address.find(address);
      return it == per_address.end() ? std::size_t{0} : it->second;
    };
    const bool address_full = held(peer) >= max_per_address;
    std::shared_ptr<Place> victim;
    if (address_full || places.size() >= max_connections) {
      for (const auto& place : places) {
        if (place->serving || (address_full && place->peer != peer)) continue;
        if (!victim || held(place->peer) > held(victim->peer) ||
            (held(place->peer) == held(victim->peer) &&
             place->closable_since < victim->closable_since)) {
          victim = place;
        }
      }
      if (!victim) return nullptr;
    }
    auto place = std::make_shared<Place>();
    place->peer = peer;
    place->socket = UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!place->socket.valid()) return nullptr;
    place->closable_since = ++order;
    auto count = per_address.try_emplace(peer, 0).first;
    places.reserve(places.size() + 1);  // nothing below may fail once a victim is closed
    // Counted first, so that taking back a place of the same address never drops its entry.
    ++count->second;
    if (victim) {
      ::shutdown(victim->socket.get(), SHUT_RDWR);  // its thread sees the end and goes
      remove(victim);
    }
    places.push_back(place);
    return place;
  }

  // The head is complete: from now on the place stays. False when it was taken back already.
  bool start_serving(Place& place) {
    std::lock_guard lock(mutex);
    if (place.taken_back) return false;
    place.serving = true;
    return true;
  }

  void answered(Place& place) {
    std::lock_guard lock(mutex);
    place.serving = false;
    place.closable_since = ++order;
  }

  void give_back(const std::shared_ptr<Place>& place) {
    std::lock_guard lock(mutex);
    if (!place->taken_back) remove(place);
  }

  // Connections whose threads still run, taken back or not; a stop waits for all of them.
  void connection_opened() {
    std::lock_guard lock(mutex);
    ++active;
  }
  void connection_closed() {
    std::lock_guard lock(mutex);
    if (--active == 0) all_closed.notify_all();
  }

  const std::size_t max_connections;
  const std::size_t max_per_address;
  const IoTimeouts timeouts;
  PinThrottle throttle;
  std::mutex mutex;
  std::condition_variable all_closed;
  std::size_t active = 0;

 private:
  void remove(const std::shared_ptr<Place>& place) {  // mutex held
    place->taken_back = true;
    place->socket.reset();
    std::erase(places, place);
    auto it = per_address.find(place->peer);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  std::vector<std::shared_ptr<Place>> places;
  std::map<std::string, std::size_t> per_address;
  std::uint64_t order = 0;
};

// One accepted connection and its place, taken when it is made (`place` empty: no room). The
// place is given back when the connection goes, whether its thread ran or could not be started.
struct Connection {
  Connection(std::shared_ptr<ServerShared> shared, UniqueFd socket, std::string peer)
      : shared(std::move(shared)), socket(std::move(socket)), peer(std::move(peer)) {
    place = this->shared->take_place(this->peer, this->socket.get());
    if (place) this->shared->connection_opened();
  }
  ~Connection() {
    if (!place) return;
    shared->give_back(place);
    shared->connection_closed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<ServerShared> shared;
  UniqueFd socket;
  std::string peer;
  std::shared_ptr<Place> place;
};

// The thread body of one connection: its one request, answered. Nothing escapes it.
void request_thread(const std::shared_ptr<Connection>& connection) {
  try {
    ServerShared& shared = *connection->shared;
    Place& place = *connection->place;
    ConnectionHooks hooks{[&shared, &place] { return shared.start_serving(place); },
                          [&shared, &place] { shared.answered(place); }};
    auto request = receive_request(std::move(connection->socket), connection->peer, shared.timeouts,
                                   std::move(hooks));
    if (request) handle_phone_request(std::move(*request), shared.throttle);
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
      if (!connection->place) continue;  // no room: closed unanswered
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
