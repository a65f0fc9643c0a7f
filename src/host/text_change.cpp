#include "host/text_change.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/text.h"

namespace bw {
namespace {

// Texts are compared a block at a time: a report runs to megabytes and mostly stays the same.
constexpr std::size_t kBlock = 4096;

bool is_continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

std::size_t common_start(std::string_view a, std::string_view b, std::size_t limit) {
  std::size_t n = 0;
  while (limit - n >= kBlock && std::memcmp(a.data() + n, b.data() + n, kBlock) == 0) n += kBlock;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

std::size_t common_end(std::string_view a, std::string_view b, std::size_t limit) {
  const char* a_end = a.data() + a.size();
  const char* b_end = b.data() + b.size();
  std::size_t n = 0;
  while (limit - n >= kBlock && std::memcmp(a_end - n - kBlock, b_end - n - kBlock, kBlock) == 0) {
    n += kBlock;
  }
  while (n < limit &&
         a_end[-1 - static_cast<std::ptrdiff_t>(n)] == b_end[-1 - static_cast<std::ptrdiff_t>(n)]) {
    ++n;
  }
  return n;
}

// The UTF-16 code units of a well-formed UTF-8 text without NUL; nothing for any other text.
std::optional<std::size_t> utf16_units(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII other than NUL eight bytes at a time: most of a report is.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      const std::uint64_t has_zero = (word - kOnes) & ~word & kHigh;
      if (((word & kHigh) | has_zero) == 0) {
        units += 8;
        i += 8;
        continue;
      }
    }
    char32_t c;
    const std::size_t length = decode_utf8(text, i, c);
    if (length == 0 || c == 0) return std::nullopt;
    units += length == 4 ? 2 : 1;  // a surrogate pair beyond U+FFFF
    i += length;
  }
  return units;
}

}  // namespace

std::optional<TextChange> find_text_change(std::string_view before, std::string_view after) {
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t start = common_start(before, after, shorter);
  while (start > 0 && (is_continuation(before, start) || is_continuation(after, start))) --start;
  std::size_t end = common_end(before, after, shorter - start);
  while (end > 0 && is_continuation(after, after.size() - end)) --end;

  // Each part well-formed makes the whole so, and the units of the whole theirs added up.
  const std::string_view middle = after.substr(start, after.size() - start - end);
  const std::optional<std::size_t> start_units = utf16_units(after.substr(0, start));
  const std::optional<std::size_t> end_units = utf16_units(after.substr(after.size() - end));
  if (!start_units || !end_units || !utf16_units(middle) ||
      !utf16_units(before.substr(start, before.size() - start - end))) {
    return std::nullopt;
  }
  return TextChange{*start_units, *end_units, middle};
}

}  // namespace bw
