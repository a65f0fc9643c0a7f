/*
 * Checks minisign signature handling against keys and signatures made by test::ThrowawayKey in a
 * scratch folder, signing the fixture's package file. A good signature must verify and hand back
 * its trusted comment unchanged. Each single tampering of the package, key ID, signature, trusted
 * comment or global signature must be refused with its own error constant, and so must a legacy
 * signature and malformed input. Public keys are read only as a whole key file in base64, and the
 * key shipped in config/app.json must read as one.
 */
#include "platform/minisign.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/update_test_support.h"

namespace bw {
namespace {

using test::from_base64;
using test::to_base64;

// The lines of a decoded ".minisig" file.
std::vector<std::string> sig_lines(const std::string& base64_file) {
  // Decodes the whole base64 text, then splits it at newlines; getline drops each newline, and a
  // final newline adds no empty line.
  std::vector<std::string> lines;
  std::istringstream in(from_base64(base64_file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string sig_file(const std::vector<std::string>& lines) {
  std::string text;
  // Every line, the last one included, gets a trailing newline before the text is encoded again.
  for (const std::string& l : lines) text += l + "\n";
  return to_base64(text);
}

// Changes one byte of a base64 line's decoded content.
std::string flip_byte(const std::string& base64_line, std::size_t at) {
  std::string bytes = from_base64(base64_line);
  // XOR with 1 flips the lowest bit of the decoded byte at index at, which must lie inside the
  // decoded line.
  bytes[at] ^= 0x01;
  return to_base64(bytes);
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_path_ = dir_.path() / "package";
    // The package is also written to disk because key_.sign works on a path, while verify_minisign
    // takes the bytes themselves.
    test::write_file(package_path_, package_);
  }
  MinisignKey key() {
    Result<MinisignKey> k = read_minisign_key(key_.configured());
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error());
    // A key that fails to read is reported as a test failure and replaced by a default
    // MinisignKey.
    return k.ok() ? *k : MinisignKey{};
  }

  test::TempFolder dir_;
  test::ThrowawayKey key_{dir_.path()};
  // The length of 30 keeps the embedded NUL and the bytes after it in the package.
  std::string package_ = std::string(
      "\x7f"
      "ELF the new program\0with a NUL",
      30);
  std::filesystem::path package_path_;
};

TEST_F(MinisignTest, AcceptsThePrehashedSignatureOfTheFileAndGivesItsTrustedComment) {
  // Comments with a tab and with repeated or trailing spaces must come back byte for byte.
  for (const std::string comment : {"brindlewick-pc 0.1.20 linux-x86_64", "a\tb  c "}) {
    Result<std::string> verified =
        verify_minisign(key(), key_.sign(package_path_, comment), package_);
    ASSERT_TRUE(verified.ok()) << comment << ": " << verified.error();
    EXPECT_EQ(*verified, comment);
  }
}

TEST_F(MinisignTest, RefusesEveryTampering) {
  const std::string good = key_.sign(package_path_, "timestamp:1 file:package");
  const std::vector<std::string> lines = sig_lines(good);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  ASSERT_EQ(lines.size(), 4u);
  test::TempFolder other_dir;
  test::ThrowawayKey other_key(other_dir.path());

  auto with_line = [&](std::size_t i, const std::string& text) {
    std::vector<std::string> changed = lines;
    changed[i] = text;
    return sig_file(changed);
  };
  std::string tampered_package = package_;
  tampered_package[5] ^= 0x20;

  // In the decoded signature line, the first two bytes are the algorithm and the next eight the
  // key ID. So flipping byte 3 changes the key ID and flipping byte 40 changes the signature
  // itself. The cut package drops the last of its 30 bytes.
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    const char* error;
  } cases[] = {
      {"package changed", good, tampered_package, kSignatureMismatch},
      {"package cut short", good, package_.substr(0, 29), kSignatureMismatch},
      {"signature bytes changed", with_line(1, flip_byte(lines[1], 40)), package_,
       kSignatureMismatch},
      {"key id changed", with_line(1, flip_byte(lines[1], 3)), package_, kOtherKey},
      {"signed with another key", other_key.sign(package_path_), package_, kOtherKey},
      {"trusted comment changed", with_line(2, "trusted comment: timestamp:1 file:other"), package_,
       kTrustedCommentMismatch},
      {"global signature changed", with_line(3, flip_byte(lines[3], 0)), package_,
       kTrustedCommentMismatch},
      {"legacy form", key_.sign(package_path_, "legacy", /*legacy=*/true), package_,
       kLegacySignature},
      {"algorithm unknown", with_line(1, to_base64("Xx" + from_base64(lines[1]).substr(2))),
       package_, kBadSignatureForm},
      {"no trusted comment", sig_file({lines[0], lines[1]}), package_, kBadSignatureForm},
      {"not base64", "untrusted comment: " + good, package_, kBadSignatureForm},
      {"raw .minisig text, not base64", from_base64(good), package_, kBadSignatureForm},
      {"empty", "", package_, kBadSignatureForm},
  };
  for (const Case& c : cases) {
    Result<std::string> s = verify_minisign(key(), c.signature, c.data);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
  }
}

TEST_F(MinisignTest, ReadsOnlyAPublicKeyFileInBase64) {
  const std::string file = from_base64(key_.configured());
  // The key line follows the first newline; its 56 base64 characters decode to 42 bytes.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  // Each input must give kBadUpdateKey: empty text, the bare key line or its base64, a key file
  // cut short, a file whose key has different algorithm bytes, and a file whose first line lacks
  // the untrusted comment prefix.
  for (const std::string& bad :
       {std::string(), key_line, to_base64(key_line), key_.configured().substr(0, 100),
        to_base64("untrusted comment: x\n" + to_base64("ED" + from_base64(key_line).substr(2)) +
                  "\n"),
        to_base64("comment\n" + key_line + "\n")}) {
    Result<MinisignKey> k = read_minisign_key(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error(), kBadUpdateKey);
  }
}

TEST(MinisignConfig, TheConfiguredKeyIsAMinisignPublicKey) {
  const auto app =
      nlohmann::json::parse(test::read_file(std::string(BW_SOURCE_DIR) + "/config/app.json"));
  const std::string pubkey = app.at("plugins").at("updater").at("pubkey");
  // The shipped value must be 152 characters of base64 and must read as a valid key.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(read_minisign_key(pubkey).ok());
}

}  // namespace
}  // namespace bw
