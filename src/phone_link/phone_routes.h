// What the phone link answers: the PIN gate, the linked flag and the four routes.
#pragma once

#include <cstddef>
#include <string_view>

#include "phone_link/http_request.h"
#include "phone_link/pin_throttle.h"

namespace bw {

// A /notes body is read up to this many bytes and no further.
inline constexpr std::size_t kNotesBodyLimit = 4194304;

struct TargetParts {
  std::string_view path;   // before the first "?", the whole target without one
  std::string_view query;  // after it, empty without one
};
TargetParts split_target(std::string_view target);

// The rest of the first "&"-separated piece of the query that begins with `key` and "=", bytes
// compared exactly; empty when no piece does. Nothing is decoded.
std::string_view query_value(std::string_view query, std::string_view key);

// Answers the request exactly once: OPTIONS 204; a wrong PIN, or any PIN while throttled, 401
// with a text that tells the two apart; otherwise marks the phone linked and routes by exact path
// whatever the method (/hello, /notes, /outbox, /outbox_ack; 404 for any other).
void handle_phone_request(HttpRequest request, PinThrottle& throttle);

}  // namespace bw
