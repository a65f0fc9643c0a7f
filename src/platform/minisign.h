// Checks minisign signatures with libsodium: Ed25519 over the BLAKE2b-512 hash of the file (the
// prehashed "ED" form), the key id, and the signed trusted comment. The legacy "Ed" form, which
// signs the file itself, is refused: our releases are signed with the prehashed form only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace bw {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key as configured: the padded standard base64 of a minisign public key file (its comment
// line and its key line).
Result<MinisignKey> read_minisign_key(std::string_view base64_key_file);

// Checks `data` against a signature given as the padded standard base64 of a ".minisig" file;
// gives its trusted comment, which the signature covers too.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                    std::string_view data);

inline constexpr const char* kBadUpdateKey =
    "The update key in the configuration is not a minisign public key";
inline constexpr const char* kBadSignatureForm =
    "The update's signature is not a minisign signature";
inline constexpr const char* kLegacySignature =
    "The update's signature uses minisign's legacy form, which is not accepted";
inline constexpr const char* kOtherKey = "The update was signed with another key";
inline constexpr const char* kSignatureMismatch =
    "The update's signature does not match the package";
inline constexpr const char* kTrustedCommentMismatch =
    "The update's signature has a trusted comment that was not signed with it";

}  // namespace bw
