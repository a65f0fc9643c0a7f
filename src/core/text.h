// Unicode helpers over UTF-8 text (never the C library's locale-dependent classes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

// The length (1 to 4) of the well-formed UTF-8 sequence at `pos`, setting `out` to its code
// point; 0 when the bytes there are ill-formed or cut short (overlong forms, surrogates and
// values past U+10FFFF are ill-formed) or `pos` is at the end.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out);

bool is_valid_utf8(std::string_view bytes);
// Ill-formed sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
bool is_white_space(char32_t c);
// Alphabetic or numeric (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Full Unicode lower-casing.
std::string to_lower_unicode(std::string_view text);
// A-Z to a-z only (file extensions).
std::string ascii_lower(std::string_view text);

// The first `count` characters (code points). In ill-formed text each stretch that would become
// one U+FFFD counts as one character.
std::string_view first_chars(std::string_view text, std::size_t count);
std::size_t char_count(std::string_view text);

}  // namespace bw
