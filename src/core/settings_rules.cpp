/*
 * Derives a four-digit PIN by mixing the clock's whole seconds with its sub-second nanoseconds. It
 * also fills in or replaces any settings whose stored lengths differ from what start-up expects.
 */
#include "core/settings_rules.h"

#include <cstdint>
#include <cstdio>

#include "core/random_ids.h"

namespace bw {

std::string make_pin(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return "4817";
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::uint64_t x =
      static_cast<std::uint64_t>(seconds.count()) ^ static_cast<std::uint64_t>(nanos.count());
  const std::uint64_t y = x * 2654435761ULL;  // wraps modulo 2^64
  // Dropping the low 7 bits and taking the remainder by 10000 gives 0 to 9999; "%04u" pads it, so
  // 42 becomes "0042".
  const std::uint64_t value = (y >> 7) % 10000;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(value));
  return digits;
}

std::string make_pin() {
  return make_pin(std::chrono::system_clock::now());
}

void apply_settings_rules(Settings& settings) {
  if (settings.pin.size() != 4) settings.pin = make_pin();
  if (settings.relay_box.size() != 32) settings.relay_box = hex_encode(random_bytes(16));
  if (settings.relay_key.size() != 44) settings.relay_key = base64_encode(random_bytes(32));
  // relay_out is checked after relay_box is settled, so the comparison is against the final box
  // id.
  if (settings.relay_out.size() != 32 || settings.relay_out == settings.relay_box) {
    settings.relay_out = hex_encode(random_bytes(16));
  }
}

}  // namespace bw
