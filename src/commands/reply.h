// What a command answers on the calling thread: compact JSON text, or one rejection text.
#pragma once

#include <string>
#include <string_view>

#include "core/json_write.h"
#include "core/result.h"

namespace bw {

using Reply = Result<std::string>;

inline Reply null_reply() {
  return std::string("null");
}
inline Reply text_reply(std::string_view text) {
  return json_string(text);
}

}  // namespace bw
