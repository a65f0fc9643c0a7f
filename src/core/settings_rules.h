// The PIN and the settings that start-up fills in.
#pragma once

#include <chrono>
#include <string>

#include "core/records.h"

namespace bw {

// Four decimal digits derived from the clock; "4817" for a clock before 1970.
std::string make_pin(std::chrono::system_clock::time_point now);
std::string make_pin();

// Start-up's rules (lengths in bytes): a new PIN unless 4 bytes; new relay_box unless 32; new
// relay_key unless 44; new relay_out unless 32 and different from relay_box. In this order.
void apply_settings_rules(Settings& settings);

}  // namespace bw
