/*
 * Checks the byte-to-text helpers and the random source: hex_encode writes two lower-case digits
 * per byte, base64_encode uses the standard alphabet with '=' padding, and random_bytes returns
 * exactly the requested count with new bytes on each call.
 */
#include "core/random_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bw {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_encode({0, 171, 15}), "00ab0f");
  EXPECT_EQ(hex_encode({255, 16, 1}), "ff1001");
}

TEST(Base64Encode, StandardAlphabetWithPadding) {
  const std::pair<Bytes, std::string> cases[] = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {Bytes{0xFB, 0xFF}, "+/8="},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base64_encode(input), expected);
  // 32 bytes are ten 3-byte groups plus 2 left over, so 11 groups of 4 characters give 44, the
  // last ending in one '='.
  EXPECT_EQ(base64_encode(Bytes(32, 0)).size(), 44u);  // the relay key's length
}

TEST(RandomBytes, ExactCountAndFreshEachCall) {
  for (std::size_t n : {0u, 3u, 8u, 16u, 1000u}) EXPECT_EQ(random_bytes(n).size(), n);
  // Two separate 16-byte draws are equal only by a 2^-128 chance, so this check does not fail by
  // luck.
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

}  // namespace
}  // namespace bw
