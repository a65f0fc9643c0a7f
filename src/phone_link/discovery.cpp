#include "phone_link/discovery.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/app_info.h"
#include "core/names.h"
#include "phone_link/ipv4_socket.h"

namespace bw {

namespace {

constexpr std::string_view kProbe = "BRINDLEWICK?";
constexpr std::size_t kReceiveBuffer = 64;
constexpr int kStopCheckMs = 200;

// Waits for a datagram; while a stop can be requested, looks at it now and then.
bool wait_for_datagram(int fd, const std::stop_token& stop) {
  if (!stop.stop_possible()) return true;
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kStopCheckMs) > 0) return true;
  }
  return false;
}

}  // namespace

std::string discovery_answer(std::uint16_t http_port, std::string_view pc_name) {
  std::string answer = "BRINDLEWICK|";
  answer += std::to_string(http_port);
  answer += '|';
  answer += pc_name;
  return answer;
}

std::optional<UniqueFd> bind_discovery_socket(std::string_view ipv4_address, std::uint16_t port) {
  return bind_ipv4_socket(SOCK_DGRAM, ipv4_address, port, /*reuse_address=*/false);
}

void answer_discovery_probes(UniqueFd socket, std::uint16_t http_port, std::stop_token stop) {
  char buffer[kReceiveBuffer];
  while (wait_for_datagram(socket.get(), stop)) {
    sockaddr_storage sender{};
    socklen_t sender_length = sizeof sender;
    // MSG_TRUNC: the datagram's real length, so that a long one is never taken for the probe.
    ssize_t n = ::recvfrom(socket.get(), buffer, sizeof buffer, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      // Go on with the next datagram, without spinning on an error that stays.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (n != static_cast<ssize_t>(kProbe.size())) continue;
    if (std::memcmp(buffer, kProbe.data(), kProbe.size()) != 0) continue;
    try {
      std::string answer = discovery_answer(http_port, pc_name());
      ::sendto(socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&sender), sender_length);
    } catch (...) {
      // No memory for this answer: the phone asks again.
    }
  }
}

void discovery_responder(std::uint16_t http_port) {
  auto socket = bind_discovery_socket("0.0.0.0", kDiscoveryPort);
  if (!socket) return;
  answer_discovery_probes(std::move(*socket), http_port);
}

}  // namespace bw
