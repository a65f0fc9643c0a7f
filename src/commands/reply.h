// What a command answers: compact JSON text, or one rejection text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// A resolved command's JSON text on its way to the page, shared and never copied: a state report
// runs to megabytes, and an unchanged one reaches the bridge as the very text the report's cache
// holds, so the bridge knows it by its address.
class ReplyText {
 public:
  ReplyText(std::string json) : json_(std::make_shared<const std::string>(std::move(json))) {}
  ReplyText(const char* json) : ReplyText(std::string(json)) {}
  explicit ReplyText(std::shared_ptr<const std::string> json)
      : json_(json != nullptr ? std::move(json) : std::make_shared<const std::string>("null")) {}

  const std::string& json() const { return *json_; }
  const std::shared_ptr<const std::string>& shared() const { return json_; }

 private:
  std::shared_ptr<const std::string> json_;  // never null
};

}  // namespace bw
