// When a download has stalled: its rate over the last `window` is below the floor. Measured over
// the whole window, so bursts with long pauses between them cannot keep a transfer alive that
// brings less than the floor on average.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace bw {

class LowRateRule {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts counting at `start`, with no bytes received.
  LowRateRule(std::uint64_t floor_bytes_per_second, std::chrono::milliseconds window,
              Clock::time_point start);

  // Takes the bytes received so far at `now` (times never go back); true when the transfer has
  // run for at least the window and brought less than the floor over the last window.
  bool stalled(Clock::time_point now, std::uint64_t bytes_so_far);

  // What the user is told, e.g. "less than 1024 bytes a second came over the last 30 seconds".
  std::string reason() const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };

  std::uint64_t floor_;
  std::chrono::milliseconds window_;
  std::deque<Sample> samples_;  // oldest first; the first one lies at least a window back
};

}  // namespace bw
