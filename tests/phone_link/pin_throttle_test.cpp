/*
 * Tests pins_equal and PinThrottle using a hand-moved clock and a captured log. The fixture's
 * clock returns the now field, so tests advance time without sleeping, and each warning line goes
 * into lines. admit checks against "1234" and returns right, wrong or held back. The cases cover a
 * per-address brake after five different wrong PINs in a minute, an overall brake after ten, and
 * addresses that gave the right PIN getting past the overall brake.
 */
#include "phone_link/pin_throttle.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace bw {

// Found by GoogleTest next to the type, so failures name the outcome.
void PrintTo(PinCheck check, std::ostream* out) {
  *out << (check == PinCheck::kRight ? "right" : check == PinCheck::kWrong ? "wrong" : "held back");
}

namespace {

// Equal only when the length and every byte match; the view holding "12", a NUL and "4" has length
// 4 but differs at the third byte.
TEST(PinsEqual, SameLengthAndBytesOnly) {
  struct Case {
    std::string_view given, pin;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{
           {"1234", "1234", true},
           {"1235", "1234", false},
           {"0234", "1234", false},
           {"123", "1234", false},
           {"12345", "1234", false},
           {"", "1234", false},
           {"", "", true},
           {std::string_view("12\0"
                             "4",
                             4),
            "1234", false},
       }) {
    EXPECT_EQ(pins_equal(c.given, c.pin), c.equal) << c.given;
  }
}

class PinThrottleTest : public ::testing::Test {
 protected:
  PinThrottle throttle{[this] { return PinThrottle::Clock::time_point(now); },
                       [this](std::string_view line) { lines.emplace_back(line); }};
  std::chrono::seconds now{1000};
  std::vector<std::string> lines;

  PinCheck check(std::string_view address, std::string_view pin) {
    return throttle.admit(address, pin, "1234");
  }
  bool try_pin(std::string_view address, std::string_view pin) {
    return check(address, pin) == PinCheck::kRight;
  }
  // Distinct wrong PINs "9000", "9001", ... from the address.
  void guess_wrong(std::string_view address, int count, int first = 0) {
    for (int i = 0; i < count; ++i) {
      EXPECT_FALSE(try_pin(address, std::to_string(9000 + first + i)));
    }
  }
};

// Repeating one wrong PIN 500 times, 2 s apart, is never held back and logs nothing.
TEST_F(PinThrottleTest, PhoneRepeatingItsOldPinIsNeverLockedOut) {
  for (int i = 0; i < 500; ++i) {
    EXPECT_FALSE(try_pin("10.0.0.5", "4321"));
    now += std::chrono::seconds(2);
  }
  EXPECT_TRUE(try_pin("10.0.0.5", "1234"));
  EXPECT_TRUE(lines.empty());
}

// The fifth different wrong PIN is itself held back and starts a 60 s brake for that address only.
// During it even the right PIN is refused; at 59 s it is still refused, at 60 s it passes.
TEST_F(PinThrottleTest, FiveDifferentWrongPinsRefuseThatAddressForAMinute) {
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(check("10.0.0.9", std::to_string(9000 + i)), PinCheck::kWrong);
  EXPECT_TRUE(try_pin("10.0.0.9", "1234")) << "four wrong PINs are not enough";
  EXPECT_EQ(check("10.0.0.9", "9010"), PinCheck::kHeldBack) << "the fifth starts the brake";
  EXPECT_EQ(check("10.0.0.9", "1234"), PinCheck::kHeldBack) << "refused without comparing";
  EXPECT_EQ(check("10.0.0.9", "9015"), PinCheck::kHeldBack);
  EXPECT_TRUE(try_pin("10.0.0.7", "1234")) << "other addresses are not held up";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "!!! phone link: 5 wrong PINs from 10.0.0.9 within a minute - refusing PINs from "
            "there for 60 s");

  now += std::chrono::seconds(59);
  EXPECT_FALSE(try_pin("10.0.0.9", "1234"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(try_pin("10.0.0.9", "1234"));
}

// Four wrong PINs at 1000 s and four more at 1060 s never make five within one minute.
TEST_F(PinThrottleTest, WrongPinsOlderThanAMinuteNoLongerCount) {
  guess_wrong("10.0.0.9", 4);
  now += std::chrono::seconds(60);
  guess_wrong("10.0.0.9", 4, 4);
  EXPECT_TRUE(try_pin("10.0.0.9", "1234"));
  EXPECT_TRUE(lines.empty());
}

TEST_F(PinThrottleTest, TenWrongPinsFromAnywhereRefuseAllButKnownPhones) {
  EXPECT_TRUE(try_pin("10.0.0.2", "1234"));  // the linked phone
  // Ten addresses, one guess each: no address reaches its own limit.
  for (int i = 0; i < 9; ++i) guess_wrong("10.0.1." + std::to_string(i), 1, i);
  EXPECT_EQ(check("10.0.1.9", "9009"), PinCheck::kHeldBack) << "the tenth starts the brake";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("!!! phone link: 10 wrong PINs within a minute")) << lines[0];

  EXPECT_EQ(check("10.0.0.3", "1234"), PinCheck::kHeldBack) << "a new address waits";
  EXPECT_EQ(check("10.0.1.0", "1234"), PinCheck::kHeldBack);
  EXPECT_TRUE(try_pin("10.0.0.2", "1234")) << "the linked phone is not kept out";
  EXPECT_EQ(check("10.0.0.2", "4321"), PinCheck::kWrong) << "nor told to wait";
  now += std::chrono::seconds(60);
  EXPECT_TRUE(try_pin("10.0.0.3", "1234"));
}

// Twelve addresses give four wrong PINs each, 48 in all, and a new address's right PIN is still
// refused.
TEST_F(PinThrottleTest, GuessingAcrossManyAddressesIsHeldToTenAMinute) {
  // Every address stays under its own limit; the overall limit still applies.
  int address = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) guess_wrong("10.1.0." + std::to_string(address++), 4, i * 4);
  }
  EXPECT_FALSE(try_pin("10.2.0.1", "1234"));
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace bw
