// What a command answers: compact JSON text, or one rejection text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/data_files.h"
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

// The rejection of a command whose change could not be saved: what failed and why.
inline std::string save_rejection(const SaveReport& saved) {
  return saved.text() + " - the change is not on the disk yet";
}

// The reply of a command that changed the state, once it has saved: `reply`, or the rejection.
inline Reply saved_reply(const SaveReport& saved, Reply reply) {
  if (!saved.ok()) return fail(save_rejection(saved));
  return reply;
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
