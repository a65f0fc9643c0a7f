#include "platform/low_rate_rule.h"

namespace bw {

LowRateRule::LowRateRule(std::uint64_t floor_bytes_per_second, std::chrono::milliseconds window,
                         Clock::time_point start)
    : floor_(floor_bytes_per_second), window_(window) {
  samples_.push_back({start, 0});
}

bool LowRateRule::stalled(Clock::time_point now, std::uint64_t bytes_so_far) {
  if (floor_ == 0 || window_ <= std::chrono::milliseconds::zero()) return false;
  // A sample every thirtieth of the window at most (a second for the shipped 30 s): the list
  // stays short however often we are asked.
  if (now - samples_.back().at >= window_ / 30) samples_.push_back({now, bytes_so_far});
  // Only the newest sample that lies a whole window back is needed as the window's start.
  while (samples_.size() > 1 && now - samples_[1].at >= window_) samples_.pop_front();

  const Sample& from = samples_.front();
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - from.at);
  if (span < window_) return false;  // not yet a whole window since the start
  const std::uint64_t came = bytes_so_far - from.bytes;
  return came * 1000 < floor_ * static_cast<std::uint64_t>(span.count());
}

std::string LowRateRule::reason() const {
  const auto ms = window_.count();
  const std::string window =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
  return "less than " + std::to_string(floor_) + " bytes a second came over the last " + window;
}

}  // namespace bw
