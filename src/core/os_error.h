// How a system error reaches the user: "{message} (os error {n})".
#pragma once

#include <string>

namespace bw {

std::string os_error_text(int error_number);

}  // namespace bw
