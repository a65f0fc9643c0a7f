#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace bw {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Each maximal ill-formed subpart becomes one U+FFFD; bytes that can never start or continue a
// character count one by one.
TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
  const LossyCase cases[] = {
      {"plain", "abc", "abc"},
      {"valid multibyte", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a" + kFffd + "z"},
      {"truncated at end", "a\xE2\x82", "a" + kFffd},
      {"truncated before ascii",
       "\xE2\x82"
       "A",
       kFffd + "A"},
      {"four-byte truncated", "\xF0\x9F\x98", kFffd},
      {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"never a lead byte", "\xF5\xFF", kFffd + kFffd},
      {"lead then lead", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
      {"replacement itself", kFffd, kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.name;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

// Boundary code points round-trip through the encoder and decoder; every ill-formed form is 0.
TEST(DecodeUtf8, BoundariesAndIllFormedForms) {
  for (char32_t c :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes = "x";
    append_utf8(bytes, c);
    char32_t out = 0xFFFFFFFF;
    EXPECT_EQ(decode_utf8(bytes, 1, out), bytes.size() - 1) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(out, c) << std::hex << static_cast<unsigned>(c);
  }
  const std::pair<const char*, std::string> ill_formed[] = {
      {"stray continuation", "\x80"},
      {"overlong two-byte", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x9F\xBF"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"never a lead byte", "\xF8\x88\x80\x80\x80"},
      {"cut short", "\xF0\x9F\x98"},
      {"bad second byte", "\xE2(\xA1"},
      {"at the end", ""},
  };
  for (const auto& [name, bytes] : ill_formed) {
    char32_t out = U'?';
    EXPECT_EQ(decode_utf8(bytes, 0, out), 0u) << name;
    EXPECT_EQ(static_cast<unsigned>(out), unsigned{'?'}) << name;  // left alone
  }
}

TEST(TrimWhiteSpace, UsesTheUnicodeProperty) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 hi there\xC2\xA0\t\n"), "hi there");  // U+3000, NBSP
  EXPECT_EQ(trim_white_space("\xC2\x85x"), "x");                                 // NEL
  // Zero-width space is not White_Space, so it stays.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space(" \t\r\n"), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(IsAlphanumeric, LettersAndAllNumberCategories) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},           {U'Z', true},  {U'5', true},  {U'\u00E9', true},
      {U'\u4E2D', true},  // CJK ideograph
      {U'\u0663', true},  // Arabic-Indic digit (Nd)
      {U'\u2167', true},  // Roman numeral (Nl)
      {U'\u00BD', true},  // one half (No)
      {U'_', false},          {U'-', false}, {U' ', false}, {U'\u0301', false},  // combining accent
      {U'\U0001F600', false},                                                    // emoji
  };
  for (auto [c, expected] : cases) {
    EXPECT_EQ(is_alphanumeric(c), expected) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(LowerCase, FullUnicodeAndAsciiOnly) {
  EXPECT_EQ(to_lower_unicode("\xC3\x80"
                             "B\xC3\x89"),
            "\xC3\xA0"
            "b\xC3\xA9");  // ÀBÉ
  // Full mappings: İ becomes i plus a combining dot; a final capital sigma becomes ς.
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower_unicode("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(ascii_lower("\xC3\x84"
                        "B.DOCX"),
            "\xC3\x84"
            "b.docx");
}

TEST(CharCounting, CountsCodePointsNotBytes) {
  const std::string text =
      "a\xC3\xA9\xF0\x9F\x98\x80"
      "b";  // a é 😀 b
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(first_chars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 99), text);
  // Ill-formed stretches count as the single character they become.
  EXPECT_EQ(char_count("\xE2\x82"
                       "A\x80"),
            3u);
}

TEST(AppendUtf8, EncodesAndRefusesSurrogates) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\u20AC');
  append_utf8(out, U'\U0001F600');
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + kFffd);
}

}  // namespace
}  // namespace bw
