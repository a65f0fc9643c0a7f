/*
 * Tests the process-wide app state, which can be set once and must be set before it is locked, and
 * push_log_line, which puts the newest line first, keeps at most sixty lines and stamps them with
 * the local time.
 */
#include "core/app_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace bw {
namespace {

// APP_STATE is set once per process, so these run in a fresh child process of their own.
class AppStateOnce : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, so the state there is still
  // unset.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppStateOnce, LockingBeforeSetUpStops) {
  EXPECT_DEATH(lock_state(), "not started");
}

TEST_F(AppStateOnce, SetOnlyOnce) {
  // The second set_app_state returns false and the first state's port stays.
  EXPECT_EXIT(
      {
        AppState first;
        first.port = 1;
        AppState second;
        second.port = 2;
        const bool set_first = set_app_state(first);
        const bool set_second = set_app_state(second);
        const auto port = lock_state()->port;
        std::exit(set_first && !set_second && port == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each line's n equals its index, so the tests can tell which lines survived.
std::vector<LogLine> numbered_lines(std::size_t count) {
  std::vector<LogLine> lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(LogLine{"old", i, "inbox", "m"});
  return lines;
}

TEST(PushLogLine, NewestFirstAndAtMostSixty) {
  AppState state;
  state.log = numbered_lines(60);
  push_log_line(state, 3, "added", "into Notes.docx");
  ASSERT_EQ(state.log.size(), 60u);
  EXPECT_EQ(state.log.front().n, 3u);
  EXPECT_EQ(state.log.front().status, "added");
  EXPECT_EQ(state.log.front().msg, "into Notes.docx");
  EXPECT_EQ(state.log[1].n, 0u);
  // The newest line goes in front and the oldest falls off, so the last line is now the one that
  // was 59th.
  EXPECT_EQ(state.log.back().n, 58u);  // the former 60th is gone

  state.log = numbered_lines(59);
  push_log_line(state, 1, "inbox", "");
  ASSERT_EQ(state.log.size(), 60u);
  EXPECT_EQ(state.log.back().n, 58u);  // nothing lost
}

TEST(PushLogLine, StampsTheLocalTime) {
  AppState state;
  push_log_line(state, 1, "inbox", "m");
  const std::regex short_time(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [1-9][0-9]? "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec), [0-2][0-9]:[0-5][0-9]");
  EXPECT_TRUE(std::regex_match(state.log.front().ts, short_time)) << state.log.front().ts;
}

}  // namespace
}  // namespace bw
