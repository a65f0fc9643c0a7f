#include "platform/low_rate_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace bw {
namespace {

using std::chrono::milliseconds;
using Clock = LowRateRule::Clock;

constexpr std::uint64_t KiB = 1024;

// Bytes received by the time given in milliseconds since the start.
using Arrivals = std::function<std::uint64_t(std::int64_t ms)>;

Arrivals steady(std::uint64_t bytes_per_second) {
  return [=](std::int64_t ms) { return bytes_per_second * static_cast<std::uint64_t>(ms) / 1000; };
}

// `bytes` at once at the start, then again every `every`.
Arrivals bursts(std::uint64_t bytes, milliseconds every) {
  return
      [=](std::int64_t ms) { return bytes * static_cast<std::uint64_t>(ms / every.count() + 1); };
}

// Asks the rule as libcurl does, every `tick` for ten minutes, with the shipped floor and window;
// the time of the first "stalled", if any.
std::optional<milliseconds> first_stall(const Arrivals& arrivals, milliseconds tick) {
  const Clock::time_point start{};
  LowRateRule rule(1024, std::chrono::seconds(30), start);
  for (milliseconds t = tick; t <= std::chrono::minutes(10); t += tick) {
    if (rule.stalled(start + t, arrivals(t.count()))) return t;
  }
  return std::nullopt;
}

TEST(LowRateRule, GivesUpWhatBringsLessThanTheFloorOverTheLastWindow) {
  struct Case {
    const char* what;
    Arrivals arrivals;
    std::optional<milliseconds> stalls_at;  // none: runs the whole ten minutes
  } cases[] = {
      {"a steady link above the floor", steady(2 * KiB), std::nullopt},
      {"a steady link just above the floor", steady(KiB + 16), std::nullopt},
      {"a trickle", steady(5), milliseconds(30000)},
      {"nothing at all, not even an answer", steady(0), milliseconds(30000)},
      {"a fast start that stops after 10 s",
       [](std::int64_t ms) {
         return 100 * KiB * static_cast<std::uint64_t>(std::min<std::int64_t>(ms, 10000)) / 1000;
       },
       milliseconds(40000)},
      // Each burst keeps the rate of the few seconds after it above the floor, but the average
      // is 0.33 KiB/s.
      {"8 KiB every 25 s", bursts(8 * KiB, milliseconds(25000)), milliseconds(30000)},
      // Bursty but above the floor on average: every window holds enough.
      {"32 KiB every 25 s", bursts(32 * KiB, milliseconds(25000)), std::nullopt},
      {"a slow first half minute, then fast",
       [](std::int64_t ms) {
         return ms < 29000 ? 0 : 100 * KiB * static_cast<std::uint64_t>(ms - 29000) / 1000;
       },
       std::nullopt},
  };
  // libcurl asks about once a second while nothing comes, and far more often while data flows;
  // the rule keeps few samples either way and may look up to a second further back.
  for (milliseconds tick : {milliseconds(1000), milliseconds(10)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", asked every " + std::to_string(tick.count()) + " ms");
      const std::optional<milliseconds> stalled = first_stall(c.arrivals, tick);
      ASSERT_EQ(stalled.has_value(), c.stalls_at.has_value());
      if (!stalled) continue;
      EXPECT_GE(*stalled, *c.stalls_at);
      EXPECT_LE(*stalled, *c.stalls_at + milliseconds(1000) + tick);
    }
  }
}

TEST(LowRateRule, SaysWhatItMeasured) {
  const Clock::time_point start{};
  EXPECT_EQ(LowRateRule(1024, std::chrono::seconds(30), start).reason(),
            "less than 1024 bytes a second came over the last 30 seconds");
  EXPECT_EQ(LowRateRule(1024, milliseconds(2500), start).reason(),
            "less than 1024 bytes a second came over the last 2500 ms");
}

}  // namespace
}  // namespace bw
