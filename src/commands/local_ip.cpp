/*
 * Finds the IPv4 address the system would use as the source towards an outside address. A UDP
 * socket is bound to any address, connected (for UDP this only fixes the route and sends nothing),
 * and then asked for its local name, which is formatted as dotted decimal.
 */
#include "commands/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bw {

std::string local_ip_text() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNotOnANetwork;
  // The result stays kNotOnANetwork unless every step of the chain below succeeds; the && stops at
  // the first call that fails.
  std::string result = kNotOnANetwork;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  // Any fixed address outside the local network will do; only the route is looked up.
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN];
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    result = text;
  }
  ::close(fd);
  return result;
}

}  // namespace bw
