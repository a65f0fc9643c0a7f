#include "core/time_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <optional>
#include <string>

#include "core/scoped_env.h"

namespace bw {
namespace {

// A fixed time zone (POSIX form, so no zone database is needed) and, when one is installed, a
// non-English locale: the texts must come out the same whatever the machine is set to.
class LocalTimeText : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    env_->set("TZ", "IST-5:30");  // UTC+5:30, no daylight saving
    tzset();
    saved_locale_ = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) break;
    }
  }
  void TearDown() override {
    std::setlocale(LC_ALL, saved_locale_.c_str());
    env_.reset();
    tzset();
  }

  static SystemTime utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&fields));
  }

 private:
  std::optional<ScopedEnv> env_;
  std::string saved_locale_;
};

TEST_F(LocalTimeText, AllPatternsInLocalTime) {
  const SystemTime sat = utc(2020, 12, 12, 3, 35, 7);  // 09:05:07 local
  EXPECT_EQ(short_time_text(sat), "Sat 12 Dec, 09:05");
  EXPECT_EQ(heading_time_text(sat), "Sat 12 Dec 2020, 09:05");
  EXPECT_EQ(file_time_text(sat), "2020-12-12 090507");
  EXPECT_EQ(backup_time_text(sat), "20201212-090507");

  // The local date is already the next day and year; the day of the month has no leading 0.
  const SystemTime new_year = utc(2020, 12, 31, 20, 0, 0);
  EXPECT_EQ(heading_time_text(new_year), "Fri 1 Jan 2021, 01:30");
  EXPECT_EQ(file_time_text(new_year), "2021-01-01 013000");
}

TEST_F(LocalTimeText, EnglishNamesForEveryDayAndMonth) {
  const char* weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (int i = 0; i < 7; ++i) {  // 1 March 2021 was a Monday
    EXPECT_EQ(format_local_time(utc(2021, 3, 1 + i, 12, 0, 0), "%a"), weekdays[i]);
  }
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    EXPECT_EQ(
        format_local_time(utc(2021, m, 15, 12, 0, 0), "%b %m %-d %d"),
        std::string(months[m - 1]) + " " + (m < 10 ? "0" : "") + std::to_string(m) + " 15 15");
  }
}

TEST_F(LocalTimeText, LiteralTextAndPercentSigns) {
  const SystemTime t = utc(2021, 3, 5, 0, 0, 0);
  EXPECT_EQ(format_local_time(t, "day %-d, %d%% %q"), "day 5, 05% %q");
}

}  // namespace
}  // namespace bw
