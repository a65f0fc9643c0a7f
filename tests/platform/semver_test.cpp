/*
 * Tests parse_version and compare_versions. order() parses both strings and returns the sign of
 * their comparison; if either fails to parse, it records a failure and returns 0. The cases show
 * that numeric parts compare as numbers, that a pre-release comes before its release, and that
 * numeric pre-release identifiers compare as numbers but below text ones. A longer pre-release
 * ranks above its own prefix, and build data is ignored. The largest 64-bit value is accepted,
 * while one past it, leading zeros, empty identifiers and surrounding whitespace are refused.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

int order(const char* a, const char* b) {
  auto va = parse_version(a), vb = parse_version(b);
  EXPECT_TRUE(va && vb) << a << " / " << b;
  // 0 makes both the GT and LT checks fail as well, so a parse failure cannot pass as an ordering.
  return va && vb ? compare_versions(*va, *vb) : 0;
}

TEST(Semver, ComparesPartsAsNumbersNotText) {
  struct Case {
    const char* newer;
    const char* older;
  } cases[] = {
      {"0.1.100", "0.1.19"},
      {"0.1.19", "0.1.9"},
      {"0.2.0", "0.1.999"},
      {"1.0.0", "0.99.99"},
      {"0.1.20", "0.1.19"},
      {"1.0.0", "1.0.0-rc.1"},
      {"1.0.0-rc.2", "1.0.0-rc.1"},
      {"1.0.0-rc.10", "1.0.0-rc.9"},
      {"1.0.0-beta", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha"},
      {"1.0.0-alpha.beta", "1.0.0-alpha.9"},
      {"18446744073709551615.0.0", "18446744073709551614.0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_GT(order(c.newer, c.older), 0) << c.newer << " > " << c.older;
    EXPECT_LT(order(c.older, c.newer), 0) << c.older << " < " << c.newer;
  }
  EXPECT_EQ(order("0.1.19", "0.1.19"), 0);
  EXPECT_EQ(order("0.1.19+build.7", "0.1.19"), 0);  // build data does not order
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
  // "01.2.3", "0.01.2" and "1.0.0-01" have leading zeros; "1.0.0-" and "1.0.0+" have empty
  // identifiers; "18446744073709551616" overflows 64 bits.
  for (const char* bad : {"", "0.1", "0.1.19.1", "v0.1.20", "01.2.3", "0.01.2", "0.1.x", " 0.1.2",
                          "0.1.2 ", "0.1.-2", "0.1.+2", "1.0.0-", "1.0.0-rc..1", "1.0.0-01",
                          "1.0.0+", "1.0.0-rc_1", "18446744073709551616.0.0", "0..1", "1.2.3\n"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace bw
