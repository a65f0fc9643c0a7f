// The bound IPv4 sockets that the phone link listens on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/unique_fd.h"

namespace bw {

// A close-on-exec socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to the IPv4 address given as
// text and the port (0: any free port). Nothing when the address does not read or binding fails.
std::optional<UniqueFd> bind_ipv4_socket(int type, std::string_view ipv4_address,
                                         std::uint16_t port, bool reuse_address);

// The port a bound socket got; 0 when it cannot be told.
std::uint16_t bound_port(int fd);

}  // namespace bw
