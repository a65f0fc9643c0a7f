/*
 * Creates and binds IPv4 sockets for the phone link, and reports which port a bound socket got, so
 * a caller that asked for port 0 can learn the port the kernel picked.
 */
#include "phone_link/ipv4_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace bw {

std::optional<UniqueFd> bind_ipv4_socket(int type, std::string_view ipv4_address,
                                         std::uint16_t port, bool reuse_address) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton returns 1 only for a well-formed dotted address; the std::string copy supplies the
  // terminating NUL that a string_view lacks.
  if (::inet_pton(AF_INET, std::string(ipv4_address).c_str(), &address.sin_addr) != 1) {
    return std::nullopt;
  }
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  if (reuse_address) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace bw
