#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/scoped_locale.h"

namespace bw {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

struct Logged {
  std::uint64_t at;
  std::string line;
  bool operator==(const Logged&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Logged& l) {
  return out << "+" << (l.at - kT0) << " " << l.line;
}

// Runs the watchdog every 500 ms from kT0 to kT0 + `until`; `beat_at(now)` gives the time of the
// main thread's latest heartbeat as seen at `now`.
template <class BeatAt>
std::vector<Logged> run(std::uint64_t until, BeatAt beat_at) {
  WatchdogState state;
  std::vector<Logged> logged;
  for (std::uint64_t now = kT0 + 500; now <= kT0 + until; now += 500) {
    if (auto line = watchdog_tick(state, now, beat_at(now))) logged.push_back({now, *line});
  }
  return logged;
}

TEST(Watchdog, SixtyFiveSecondStall) {
  // The main thread answers until kT0, hangs, and from kT0 + 65.3 s runs each posted heartbeat
  // within a round again.
  const auto logged = run(80'000, [](std::uint64_t now) {
    if (now < kT0 + 65'300) return kT0;
    return std::max(kT0 + 65'300, now - 500);
  });
  const std::vector<Logged> expected = {
      {kT0 + 2'500, "!!! WINDOW STUCK - not answering for 2.5 s (still waiting...)"},
      {kT0 + 32'500, "!!! still stuck - 32 s so far"},
      {kT0 + 62'500, "!!! still stuck - 62 s so far"},
      {kT0 + 65'500, "!!! window answering again - it was stuck for 65.5 s"},
  };
  EXPECT_EQ(logged, expected);
}

TEST(Watchdog, ThresholdsOfTheTwoStates) {
  WatchdogState state;
  EXPECT_EQ(watchdog_tick(state, kT0 + 2'400, kT0), std::nullopt);
  EXPECT_FALSE(state.stuck);
  EXPECT_EQ(watchdog_tick(state, kT0 + 2'999, kT0),
            "!!! WINDOW STUCK - not answering for 3.0 s (still waiting...)");
  // Between 1000 and 2499 ms the window is not yet answering again.
  EXPECT_EQ(watchdog_tick(state, kT0 + 3'500, kT0 + 2'000), std::nullopt);
  EXPECT_TRUE(state.stuck);
  EXPECT_EQ(watchdog_tick(state, kT0 + 4'000, kT0 + 3'001),
            "!!! window answering again - it was stuck for 4.0 s");
  EXPECT_FALSE(state.stuck);
}

TEST(Watchdog, SlowButAnsweringWindowGivesOnlyStillStuckLines) {
  // The heartbeat always lags 1.5 s behind once the window has been declared stuck.
  const auto logged =
      run(70'000, [](std::uint64_t now) { return now < kT0 + 3'000 ? kT0 : now - 1'500; });
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].line, "!!! WINDOW STUCK - not answering for 2.5 s (still waiting...)");
  EXPECT_EQ(logged[1], (Logged{kT0 + 32'500, "!!! still stuck - 32 s so far"}));
  EXPECT_EQ(logged[2], (Logged{kT0 + 62'500, "!!! still stuck - 62 s so far"}));
}

TEST(Watchdog, HeartbeatInTheFutureCountsAsAnswering) {
  WatchdogState state;
  EXPECT_EQ(watchdog_tick(state, kT0, kT0 + 60'000), std::nullopt);
  ASSERT_TRUE(watchdog_tick(state, kT0 + 3'000, kT0).has_value());
  // The clock is set back while stuck: no wrap-around, the window counts as answering.
  EXPECT_EQ(watchdog_tick(state, kT0 - 10'000, kT0),
            "!!! window answering again - it was stuck for 0.0 s");
}

TEST(Watchdog, SecondsAreWrittenWithAPointUnderAnyLocale) {
  ScopedLocale german(kDecimalCommaLocale);
  ASSERT_TRUE(writes_decimal_comma(german));
  WatchdogState state;
  EXPECT_EQ(watchdog_tick(state, kT0 + 3'449, kT0),
            "!!! WINDOW STUCK - not answering for 3.4 s (still waiting...)");
  EXPECT_EQ(watchdog_tick(state, kT0 + 12'351, kT0 + 12'000),
            "!!! window answering again - it was stuck for 12.4 s");
  EXPECT_EQ(watchdog_tick(state, kT0 + 20'000, kT0 + 12'000),
            "!!! WINDOW STUCK - not answering for 8.0 s (still waiting...)");
  EXPECT_EQ(watchdog_tick(state, kT0 + 1'000'000, kT0 + 999'999),
            "!!! window answering again - it was stuck for 988.0 s");
}

}  // namespace
}  // namespace bw
