/*
 * Implements UTF-8 decoding, validation, repair and encoding, plus ICU-backed character classes
 * and lower-casing. Every function that walks bytes goes through decode_at, so they all agree on
 * where a character or an ill-formed stretch ends. Validation stops at the first invalid unit,
 * lossy_utf8 swaps each one for U+FFFD, and trimming and counting step over it as one unit.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace bw {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so it can never equal a decoded code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t c;        // kInvalid for an ill-formed sequence
  std::size_t size;  // bytes taken: the whole character, or the maximal ill-formed subpart
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Decodes the character at `i` (< s.size()). An ill-formed sequence is cut at its first
// unexpected byte, so every maximal subpart of a would-be character becomes one replacement (the
// WHATWG rule).
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are rejected as lead bytes because they could only start overlong two-byte forms; F5
  // and above would exceed U+10FFFF.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    c = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kInvalid, 1};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A sequence cut short by the end of the text takes only the bytes seen so far: "\xE2\x82" at
    // the end is one invalid unit of size 2.
    if (i + taken >= s.size()) return {kInvalid, taken};
    const auto b = static_cast<unsigned char>(s[i + taken]);
    const bool ok = k == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    // The unexpected byte is not consumed, so it starts the next decode: "\xE2\x41" gives one
    // invalid unit of size 1, then "A".
    if (!ok) return {kInvalid, taken};
    c = (c << 6) | (b & 0x3F);
    ++taken;
  }
  return {c, taken};
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
  if (pos >= text.size()) return 0;
  const Decoded d = decode_at(text, pos);
  if (d.c == kInvalid) return 0;
  out = d.c;
  return d.size;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.c == kInvalid) return false;
    i += d.size;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.c == kInvalid) {
      append_utf8(out, kReplacement);
    } else {
      // Valid characters are copied as their original bytes rather than re-encoded.
      out.append(bytes.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF cannot be encoded, so they are written as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  // The range check keeps values past U+10FFFF out of the ICU call.
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // Invalid bytes count as content and are never trimmed; begin marks the first content
    // character, and end moves past the last one.
    if (d.c == kInvalid || !is_white_space(d.c)) {
      if (begin == text.size()) begin = i;
      end = i + d.size;
    }
    i += d.size;
  }
  // Empty or all-white-space input gives an empty view at the start of the text.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same whatever the user's locale.
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Each step advances by decode_at's size, so an ill-formed stretch counts as one character, as
  // in char_count.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_at(text, i).size;
  return text.substr(0, i);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).size;
  return n;
}

}  // namespace bw
