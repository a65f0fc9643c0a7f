// Where a text differs from the one before it, told as the page's script cuts strings: the
// common start and the common end in UTF-16 code units, never inside a character, and the new
// text's bytes between them. No GTK here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace bw {

struct TextChange {
  std::size_t start = 0;    // UTF-16 code units of the common start
  std::size_t end = 0;      // UTF-16 code units of the common end
  std::string_view middle;  // the new text between them, in its bytes
};

// The longest common start, then the longest common end in what is left, each cut back to a
// character boundary of both texts. Nothing when either text is not well-formed UTF-8 or holds
// a NUL: the page's copy of such a text need not have the code units counted here.
std::optional<TextChange> find_text_change(std::string_view before, std::string_view after);

}  // namespace bw
