// Clock readings used across the program.
#pragma once

#include <chrono>
#include <cstdint>

namespace bw {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since 1970 (UTC), 0 when the clock reads before 1970.
std::uint64_t unix_ms(SystemTime t);
std::uint64_t now_ms();

// Whole seconds since 1970 (UTC), negative before 1970.
std::int64_t unix_seconds(SystemTime t);

}  // namespace bw
