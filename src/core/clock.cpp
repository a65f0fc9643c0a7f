/*
 * Converts system-clock time points to Unix milliseconds and seconds, flooring toward earlier
 * times: 1.5 ms before 1970 floors to -2 ms, which the unsigned form clamps to 0.
 */
#include "core/clock.h"

namespace bw {

std::uint64_t unix_ms(SystemTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() {
  return unix_ms(std::chrono::system_clock::now());
}

std::int64_t unix_seconds(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace bw
