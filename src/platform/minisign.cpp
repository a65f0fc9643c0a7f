/*
 * Parses minisign key and signature files and checks a package against them with libsodium. Each
 * input arrives as base64 of the whole file, so it is decoded once, split into lines by lines_of,
 * and its key or signature lines are decoded again into fixed-size binary fields. verify_minisign
 * checks the algorithm tag and the key id, then the Ed25519 signature over the BLAKE2b-512 hash of
 * the data, then the global signature over the signature bytes followed by the trusted comment.
 * The comment is returned only when every check passes.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace bw {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSigSize = crypto_sign_BYTES;  // 64

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;  // thread-safe, once
  return ready;
}

// Strict padded standard base64; nothing when anything else is in the text.
std::optional<std::string> decode_base64(std::string_view text) {
  // Every 4 base64 characters give at most 3 bytes, so this buffer holds the decoded text; length
  // receives the real size.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a key or signature file; a final line feed and carriage returns are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text ending in a line feed gives no empty last line, because the loop stops once the text is
  // empty; a blank line in the middle still counts as a line.
  while (!text.empty()) {
    std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    // A CRLF file gives the same lines as an LF one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<MinisignKey> read_minisign_key(std::string_view base64_key_file) {
  if (!sodium_ready()) return fail(kBadUpdateKey);
  std::optional<std::string> file = decode_base64(base64_key_file);
  if (!file) return fail(kBadUpdateKey);
  std::vector<std::string_view> lines = lines_of(*file);
  // A key file must hold exactly two lines, so an extra line, even a blank one, rejects the key.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail(kBadUpdateKey);
  std::optional<std::string> key = decode_base64(lines[1]);
  // "Ed", key id, public key.
  if (!key || key->size() != 2 + 8 + 32 || key->compare(0, 2, "Ed") != 0)
    return fail(kBadUpdateKey);
  MinisignKey out;
  // The 42 decoded bytes are 2 algorithm bytes, 8 key id bytes at offset 2 and 32 public key bytes
  // at offset 10.
  std::memcpy(out.key_id.data(), key->data() + 2, 8);
  std::memcpy(out.public_key.data(), key->data() + 10, 32);
  return out;
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                    std::string_view data) {
  if (!sodium_ready()) return fail(kBadSignatureForm);
  std::optional<std::string> file = decode_base64(base64_signature_file);
  if (!file) return fail(kBadSignatureForm);
  std::vector<std::string_view> lines = lines_of(*file);
  // The four lines are: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(kBadSignatureForm);
  }
  // Algorithm, key id, signature.
  std::optional<std::string> sig = decode_base64(lines[1]);
  std::optional<std::string> global = decode_base64(lines[3]);
  // The signature line decodes to 74 bytes (2 algorithm, 8 key id, 64 signature); the global
  // signature is the bare 64 bytes.
  if (!sig || sig->size() != 2 + 8 + kSigSize || !global || global->size() != kSigSize) {
    return fail(kBadSignatureForm);
  }
  const std::string_view algorithm(sig->data(), 2);
  // The legacy tag gets its own message before the check for any other tag.
  if (algorithm == "Ed") return fail(kLegacySignature);
  if (algorithm != "ED") return fail(kBadSignatureForm);
  // Comparing key ids before any cryptographic check gives a package signed with a different key
  // its own error.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail(kOtherKey);

  const std::string_view signature(sig->data() + 10, kSigSize);
  unsigned char hash[crypto_generichash_BYTES_MAX];  // BLAKE2b-512
  crypto_generichash_state state;
  // An unkeyed hash of the full 64-byte output length.
  crypto_generichash_init(&state, nullptr, 0, sizeof hash);
  crypto_generichash_update(&state, bytes(data), data.size());
  crypto_generichash_final(&state, hash, sizeof hash);
  if (crypto_sign_verify_detached(bytes(signature), hash, sizeof hash, key.public_key.data()) !=
      0) {
    return fail(kSignatureMismatch);
  }

  // The trusted comment is signed together with the signature.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment text, so a
  // comment taken from another signature fails here.
  std::string signed_comment(signature);
  signed_comment += comment;
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.public_key.data()) != 0) {
    return fail(kTrustedCommentMismatch);
  }
  // Returned only after both checks, so the caller can rely on it being the text the key's holder
  // signed.
  return std::string(comment);
}

}  // namespace bw
