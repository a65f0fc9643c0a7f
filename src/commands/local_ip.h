// The PC's address on the local network, as the phone would reach it.
#pragma once

#include <string>

namespace bw {

inline constexpr const char* kNotOnANetwork = "not on a network";

// The local IPv4 address of the route towards the internet (a UDP socket is connected, which
// picks the route; nothing is sent), in dotted decimal, or kNotOnANetwork.
std::string local_ip_text();

}  // namespace bw
