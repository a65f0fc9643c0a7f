/*
 * Tests make_pin and apply_settings_rules. make_pin is checked against fixed clock times, some
 * before 1970, and must give four digits padded with leading zeros. apply_settings_rules keeps
 * pin, relay_box, relay_key and relay_out when each passes its rule and otherwise puts in a fresh
 * value of the right form, leaving every other field as it was. The cases show that the rules
 * count bytes rather than characters, and that relay_out is compared with relay_box only after the
 * box has been fixed.
 */
#include "core/settings_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace bw {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Builds a time point from whole seconds plus a nanosecond offset, cast to the system clock's own
// tick.
std::chrono::system_clock::time_point at(seconds s, nanoseconds ns = nanoseconds(0)) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(s + ns));
}

TEST(MakePin, FollowsTheClockRule) {
  const std::pair<std::chrono::system_clock::time_point, std::string> cases[] = {
      {at(seconds(1700000000), nanoseconds(123456700)), "0037"},  // padded to four digits
      {at(seconds(1767225600), nanoseconds(999999900)), "2815"},
      {at(seconds(1)), "7779"},
      {at(seconds(0)), "0000"},
      {at(seconds(-1)), "4817"},  // before 1970
      {at(seconds(0), nanoseconds(-100)), "4817"},
  };
  for (const auto& [time, expected] : cases) {
    // The raw tick count is streamed on failure so the failing case can be identified.
    EXPECT_EQ(make_pin(time), expected) << time.time_since_epoch().count();
  }
  // With no argument only the form can be checked: exactly four ASCII digits.
  EXPECT_TRUE(std::regex_match(make_pin(), std::regex("[0-9]{4}")));
}

// Two distinct 32-character lower-case hex strings, so the valid settings pass the rule that
// relay_out differs from relay_box.
const std::string kBox = "0123456789abcdef0123456789abcdef";
const std::string kOut = "fedcba9876543210fedcba9876543210";
// 43 base64 characters plus one '=', the length of 32 encoded bytes, so it matches base64_32_bytes
// below.
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

Settings valid_settings() {
  Settings s;
  s.doc = "/home/me/Notes.docx";
  s.pin = "1234";
  s.autostart = true;
  s.linked = true;
  s.auto_add = true;
  s.relay_box = kBox;
  s.relay_key = kKey;
  s.relay_out = kOut;
  return s;
}

TEST(ApplySettingsRules, KeepsOrReplacesByByteLength) {
  // Each *_kept flag says whether that field must come through unchanged; when it is false, only
  // the form of the replacement is checked, since the new value is random.
  struct Case {
    const char* name;
    void (*change)(Settings&);
    bool pin_kept, box_kept, key_kept, out_kept;
  };
  // The rules look only at byte lengths and at box against out: "abcd", 32 'z's and 44 '!'s are
  // kept, and two 2-byte characters make 4 bytes and pass, while "abc" plus a 2-byte é is 4
  // characters but 5 bytes and is replaced.
  const Case cases[] = {
      {"all valid", [](Settings&) {}, true, true, true, true},
      {"empty", [](Settings& s) { s = Settings{}; }, false, false, false, false},
      {"pin of three digits", [](Settings& s) { s.pin = "123"; }, false, true, true, true},
      {"pin of five digits", [](Settings& s) { s.pin = "12345"; }, false, true, true, true},
      {"pin of four letters", [](Settings& s) { s.pin = "abcd"; }, true, true, true, true},
      {"pin of two 2-byte chars", [](Settings& s) { s.pin = "\xC3\xA9\xC3\xA9"; }, true, true, true,
       true},
      {"pin of four chars, five bytes", [](Settings& s) { s.pin = "abc\xC3\xA9"; }, false, true,
       true, true},
      {"relay_out equal to relay_box", [](Settings& s) { s.relay_out = s.relay_box; }, true, true,
       true, false},
      {"relay_out not hex", [](Settings& s) { s.relay_out = std::string(32, 'z'); }, true, true,
       true, true},
      {"relay_key not base64", [](Settings& s) { s.relay_key = std::string(44, '!'); }, true, true,
       true, true},
      {"relay_box too short", [](Settings& s) { s.relay_box.pop_back(); }, true, false, true, true},
      {"relay_key too long", [](Settings& s) { s.relay_key += "A"; }, true, true, false, true},
  };
  const std::regex hex32("[0-9a-f]{32}");
  // 32 bytes take 44 base64 characters: 43 from the alphabet and one '=' pad.
  const std::regex base64_32_bytes("[A-Za-z0-9+/]{43}=");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings before = valid_settings();
    c.change(before);
    // The rules run on a copy, so before still holds the input for the field-by-field comparison.
    Settings after = before;
    apply_settings_rules(after);

    EXPECT_EQ(after.doc, before.doc);
    EXPECT_EQ(after.autostart, before.autostart);
    EXPECT_EQ(after.linked, before.linked);
    EXPECT_EQ(after.auto_add, before.auto_add);
    if (c.pin_kept) {
      EXPECT_EQ(after.pin, before.pin);
    } else {
      EXPECT_TRUE(std::regex_match(after.pin, std::regex("[0-9]{4}"))) << after.pin;
    }
    if (c.box_kept) {
      EXPECT_EQ(after.relay_box, before.relay_box);
    } else {
      EXPECT_TRUE(std::regex_match(after.relay_box, hex32)) << after.relay_box;
    }
    if (c.key_kept) {
      EXPECT_EQ(after.relay_key, before.relay_key);
    } else {
      EXPECT_TRUE(std::regex_match(after.relay_key, base64_32_bytes)) << after.relay_key;
    }
    if (c.out_kept) {
      EXPECT_EQ(after.relay_out, before.relay_out);
    } else {
      EXPECT_TRUE(std::regex_match(after.relay_out, hex32)) << after.relay_out;
    }
    // This holds in every case, including "relay_out equal to relay_box", where relay_out is the
    // field that gets replaced.
    EXPECT_NE(after.relay_out, after.relay_box);
  }
}

// The box is fixed first, so relay_out is compared with the new box, not the stored one.
TEST(ApplySettingsRules, ComparesRelayOutWithTheBoxAfterItsOwnRule) {
  Settings s = valid_settings();
  s.relay_box = kOut + "x";  // wrong length, and its first 32 bytes equal relay_out
  apply_settings_rules(s);
  EXPECT_EQ(s.relay_out, kOut);
  EXPECT_EQ(s.relay_box.size(), 32u);
  // A replacement made by cutting the input to 32 bytes would equal kOut, so the new box must be
  // fresh, and relay_out keeps its value.
  EXPECT_NE(s.relay_box, kOut + "x");
}

}  // namespace
}  // namespace bw
