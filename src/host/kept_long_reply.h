// What the page is sent for a command's value. A long one (a state report can run to tens of
// megabytes) crosses to the page once: the bridge's script in the page keeps the last long reply
// with its token and says, with each call, which token it holds; while the value is the very same
// text and the page holds it, only the token goes, and after a change, while the page holds the
// text sent last, only what changed (see bridge_scripts.h). A page that was loaded since holds
// nothing and is sent the text again. No GTK here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "commands/reply.h"

namespace bw {

// Values whose envelope is shorter go as they are.
inline constexpr std::size_t kLongReplySize = 64 * 1024;

class KeptLongReply {
 public:
  // The text for the page: the value's envelope; for a long value kLongReplySame and the token
  // when `held` is its token; else, when `held` is the token of the text sent last and the
  // change from it is at most half the new text, kLongReplyChange (see bridge_scripts.h); else
  // kLongReplyKeep, the token, a blank and the envelope. `held` 0: the page holds none.
  std::shared_ptr<const std::string> message_for(const ReplyText& value, std::uint64_t held);

  // Lets go of the texts kept for sending again and for changes; the token stays with its value,
  // and the text sent last is still known while it lives elsewhere.
  void let_go();

 private:
  std::shared_ptr<const std::string> change_message(const std::string& before,
                                                    const std::string& after) const;
  void sent(const ReplyText& value);

  // The value last sent, known by its address: not kept alive here, and while it lives no
  // other text can have its place.
  std::weak_ptr<const std::string> value_;
  std::uint64_t token_ = 0;  // 0: none sent
  std::shared_ptr<const std::string> message_;
  // The value of the last long reply sent whole or as a change: what a page holding its token
  // holds, and what the next change is taken from. Held here until let go of.
  std::uint64_t sent_token_ = 0;
  std::shared_ptr<const std::string> sent_;
  std::weak_ptr<const std::string> sent_known_;
};

}  // namespace bw
