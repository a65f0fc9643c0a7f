#include "host/kept_long_reply.h"

#include <optional>

#include "host/bridge_calls.h"
#include "host/bridge_scripts.h"
#include "host/text_change.h"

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
  if (held == token_)
    return std::make_shared<const std::string>(kLongReplySame + std::to_string(token_));
  if (held != 0 && held == sent_token_) {
    if (std::shared_ptr<const std::string> before = sent_known_.lock()) {
      std::shared_ptr<const std::string> change = change_message(*before, value.json());
      if (change != nullptr) {
        sent(value);
        return change;
      }
    }
  }
  if (message_ == nullptr) {
    std::string message = kLongReplyKeep + std::to_string(token_) + " ";
    append_reply_value(message, value.json());
    message_ = std::make_shared<const std::string>(std::move(message));
  }
  sent(value);
  return message_;
}

std::shared_ptr<const std::string> KeptLongReply::change_message(const std::string& before,
                                                                 const std::string& after) const {
  const std::optional<TextChange> change = find_text_change(before, after);
  // Sending the whole text costs little more than a change that is most of it.
  if (!change || change->middle.size() > after.size() / 2) return nullptr;
  // The page keeps the envelope; its head and tail are ASCII, a code unit a byte.
  std::string message = kLongReplyChange + std::to_string(token_) + " " +
                        std::to_string(sent_token_) + " " +
                        std::to_string(kReplyValueHead.size() + change->start) + " " +
                        std::to_string(change->end + kReplyValueTail.size()) + " ";
  message += change->middle;
  return std::make_shared<const std::string>(std::move(message));
}

void KeptLongReply::sent(const ReplyText& value) {
  sent_token_ = token_;
  sent_ = value.shared();
  sent_known_ = sent_;
}

void KeptLongReply::let_go() {
  message_.reset();
  sent_.reset();
}

}  // namespace bw
