#include "host/kept_long_reply.h"

#include "host/bridge_calls.h"
#include "host/bridge_scripts.h"

namespace bw {
namespace {

// Whether both name the same living text: an address alone could be a new text's.
bool same_text(const std::weak_ptr<const std::string>& kept,
               const std::shared_ptr<const std::string>& text) {
  return !kept.expired() && !kept.owner_before(text) && !text.owner_before(kept);
}

}  // namespace

std::shared_ptr<const std::string> KeptLongReply::message_for(const ReplyText& value,
                                                              std::uint64_t held) {
  if (value.json().size() < kLongReplySize) {
    return std::make_shared<const std::string>(reply_value(value.json()));
  }
  if (!same_text(value_, value.shared())) {
    value_ = value.shared();
    ++token_;
    message_.reset();
  }
  const std::string token = std::to_string(token_);
  if (held == token_) return std::make_shared<const std::string>(kLongReplySame + token);
  if (message_ == nullptr) {
    std::string message = kLongReplyKeep + token + " ";
    append_reply_value(message, value.json());
    message_ = std::make_shared<const std::string>(std::move(message));
  }
  return message_;
}

void KeptLongReply::let_go() {
  message_.reset();
}

}  // namespace bw
