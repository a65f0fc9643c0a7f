// Random identifiers and keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bw {

// Bytes from the operating system's CSPRNG (getrandom).
std::vector<std::uint8_t> random_bytes(std::size_t count);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode(const std::vector<std::uint8_t>& bytes);

// Standard Base64 with "=" padding.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace bw
