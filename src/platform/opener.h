// Opens a file or folder with the desktop's default program (xdg-open, else gio open), the way a
// double click would. The path travels as one argument; no shell is involved.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace bw {

// Starts the opener and returns without waiting for it; the child is reaped in the background.
// Fails with "{message} (os error {n})" when no opener can be started.
Status open_with_desktop(std::string_view path);

// The argument handed to the opener: relative paths gain "./" so that a name such as "-x" or
// "http:x" is read as a file, not as an option or an address.
std::string opener_argument(std::string_view path);

}  // namespace bw
