/*
 * Tests find_text_change, which gives the start and end offsets and the middle text that turn one
 * UTF-8 text into another. The first test checks these against expected numbers and then rebuilds
 * the new text from the old one in UTF-16, as the page's script would. The second test checks that
 * badly formed input gives no change at all.
 */
#include "host/text_change.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <string>

namespace bw {
namespace {

// In each pair of these characters, one shares its leading or trailing bytes with the other, so a
// byte-wise common start or end would cut a character in half; the expected offsets fall on whole
// characters.
const std::string e_acute = "\xC3\xA9";         // é
const std::string e_circumflex = "\xC3\xAA";    // ê, the same first byte
const std::string copyright = "\xC2\xA9";       // ©, the same last byte
const std::string euro = "\xE2\x82\xAC";        // €
const std::string rupee = "\xE2\x82\xB9";       // ₹, the same first two bytes
const std::string ga = "\xE3\x82\xAC";          // ガ, the same last two bytes
const std::string grin = "\xF0\x9F\x98\x80";    // 😀
const std::string beam = "\xF0\x9F\x98\x81";    // 😁, the same first three bytes
const std::string plane5 = "\xF1\x9F\x98\x80";  // U+5F600, the same last three bytes

// Repeats text n times; an n of zero or less gives an empty string.
std::string times(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Converts with ICU so that the rebuilt text is compared in the same UTF-16 code units a
// JavaScript string uses.
std::u16string utf16(std::string_view utf8) {
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

// The page's script makes the new text from the one it holds as JavaScript strings are cut: in
// UTF-16 code units. Whatever the offsets, it must come out as the new text itself.
TEST(TextChange, OffsetsAreCodeUnitsAndNeverCutACharacter) {
  const struct {
    const char* what;
    std::string before, after;
    // end counts the code units kept from the end of the text, not a position counted from the
    // start.
    std::size_t start, end;
    std::string middle;
  } cases[] = {
      {"a letter changed", "abcXdef", "abcYdef", 3, 3, "Y"},
      {"a letter added", "abcdef", "abcXdef", 3, 3, "X"},
      {"a letter taken out", "abcXdef", "abcdef", 3, 3, ""},
      {"the same text", "abc", "abc", 3, 0, ""},
      {"a change at the start", "Xbc", "Ybc", 0, 2, "Y"},
      {"a change at the end", "abX", "abY", 2, 0, "Y"},
      {"the whole text", "abc", "xyz", 0, 0, "xyz"},
      {"from nothing", "", "abc", 0, 0, "abc"},
      {"a repeat that grows", "aa", "aaa", 2, 0, "a"},
      {"two bytes, the first shared", "a" + e_acute + "b", "a" + e_circumflex + "b", 1, 1,
       e_circumflex},
      {"two bytes, the last shared", "a" + e_acute + "b", "a" + copyright + "b", 1, 1, copyright},
      {"two bytes on both sides", e_acute + "X" + e_acute, e_acute + "Y" + e_acute, 1, 1, "Y"},
      {"two bytes added after two bytes", e_acute, e_acute + e_acute, 1, 0, e_acute},
      {"three bytes, the first two shared", "a" + euro + "b", "a" + rupee + "b", 1, 1, rupee},
      {"three bytes, the last two shared", "a" + euro + "b", "a" + ga + "b", 1, 1, ga},
      {"three bytes on both sides", euro + "X" + euro, euro + "Y" + euro, 1, 1, "Y"},
      {"four bytes, the first three shared", "a" + grin + "b", "a" + beam + "b", 1, 1, beam},
      {"four bytes, the last three shared", "a" + grin + "b", "a" + plane5 + "b", 1, 1, plane5},
      {"four bytes count two units", grin + grin + "X" + grin, grin + grin + "Y" + grin, 4, 2, "Y"},
      {"four bytes between four bytes", grin + grin, grin + beam + grin, 2, 2, beam},
      {"four bytes taken from the end", "a" + grin, "a", 1, 0, ""},
      {"every width at once", e_acute + euro + grin + "X" + grin + euro + e_acute,
       e_acute + euro + grin + euro + grin + euro + e_acute, 4, 4, euro},
      {"long runs on both sides", times(e_acute, 3000) + "X" + times(grin, 2000),
       times(e_acute, 3000) + "YZ" + times(grin, 2000), 3000, 4000, "YZ"},
      {"a long middle", "<" + times(euro, 3000) + ">", "<" + times(ga, 3000) + ">", 1, 1,
       times(ga, 3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<TextChange> change = find_text_change(c.before, c.after);
    // The assert ends this case before the dereferences below can touch an empty optional.
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->start, c.start);
    EXPECT_EQ(change->end, c.end);
    EXPECT_EQ(change->middle, c.middle);

    const std::u16string held = utf16(c.before);
    // start plus end must fit in the old text. In "the same text", start 3 and end 0 together
    // cover the three units of "abc", so the shared part is never counted twice.
    ASSERT_LE(change->start + change->end, held.size());
    // Keeps start units from the front, inserts the middle, then keeps end units from the back;
    // for "abcXdef" that is "abc", then "Y", then "def".
    const std::u16string made = held.substr(0, change->start) + utf16(change->middle) +
                                held.substr(held.size() - change->end);
    EXPECT_TRUE(made == utf16(c.after));
  }
}

// The page's string of such a text need not have the code units counted here.
TEST(TextChange, NoneForTextsThatAreNotWellFormed) {
  const struct {
    const char* what;
    std::string before, after;
  } cases[] = {
      {"a cut character in the new middle", "abc",
       "a\xC3"
       "c"},
      {"a cut character in the old middle",
       "a\xC3"
       "c",
       "abc"},
      {"a stray byte in the common start",
       "\xFF"
       "ab",
       "\xFF"
       "ac"},
      {"a stray byte in the common end", "ab\xFF", "ac\xFF"},
      {"an overlong form", "ab", "a\xC0\x80"},
      {"a surrogate", "ab", "a\xED\xA0\x80"},
      {"a NUL in the new middle", "ab", std::string("a\0", 2)},
      {"a NUL in the common start", std::string("\0a", 2), std::string("\0b", 2)},
  };
  // None of these texts can be counted in UTF-16 units, so no change may be returned even when the
  // bad bytes lie in the shared start or end rather than in the changed middle.
  for (const auto& c : cases) {
    EXPECT_FALSE(find_text_change(c.before, c.after).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace bw
