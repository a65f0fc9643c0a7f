// The discovery responder: the phone finds the PC by a UDP probe and learns the HTTP port.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace bw {

// Thread body: answers "BRINDLEWICK?" sent to UDP 0.0.0.0:47841 with
// "BRINDLEWICK|{http_port}|{pc_name}". Returns at once, silently, when the port cannot be bound;
// otherwise never.
void discovery_responder(std::uint16_t http_port);

// The pieces, for tests: a UDP socket bound to the IPv4 address and port (0: any free port), and
// the loop that answers probes on it until `stop` is requested (never, when it cannot be).
std::optional<UniqueFd> bind_discovery_socket(std::string_view ipv4_address, std::uint16_t port);
void answer_discovery_probes(UniqueFd socket, std::uint16_t http_port, std::stop_token stop = {});

// "BRINDLEWICK|{port}|{name}"; the name goes out unchanged, "|" included.
std::string discovery_answer(std::uint16_t http_port, std::string_view pc_name);

}  // namespace bw
