#include "host/kept_long_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "host/bridge_calls.h"
#include "host/bridge_scripts.h"

namespace bw {
namespace {

std::string long_json(char fill) {
  return "\"" + std::string(kLongReplySize, fill) + "\"";
}

std::string keep(std::uint64_t token, const ReplyText& value) {
  return kLongReplyKeep + std::to_string(token) + " " + reply_value(value.json());
}

std::string same(std::uint64_t token) {
  return kLongReplySame + std::to_string(token);
}

// "Same" goes only to a call that holds the token of the very text it stands for: a page loaded
// since, a page whose kept reply is an older one, or a token from nowhere gets the text.
TEST(KeptLongReply, SameOnlyWhenThePageHoldsThisVeryText) {
  KeptLongReply kept;
  const ReplyText report(long_json('a'));
  const ReplyText changed(long_json('b'));
  const ReplyText equal_but_new(long_json('b'));
  const struct {
    const char* what;
    const ReplyText* value;
    std::uint64_t held;
    std::string sent;
  } steps[] = {
      {"the first page load", &report, 0, keep(1, report)},
      {"the page holds it", &report, 1, same(1)},
      {"and again", &report, 1, same(1)},
      {"a reloaded page holds nothing", &report, 0, keep(1, report)},
      {"a token from nowhere", &report, 7, keep(1, report)},
      {"the report changed", &changed, 1, keep(2, changed)},
      {"a call sent before the change arrived", &changed, 1, keep(2, changed)},
      {"the page holds the new one", &changed, 2, same(2)},
      {"an equal text made anew", &equal_but_new, 2, keep(3, equal_but_new)},
      {"the older text comes back", &changed, 3, keep(4, changed)},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(*kept.message_for(*step.value, step.held), step.sent) << step.what;
  }
}

TEST(KeptLongReply, ShortRepliesGoAsTheyAre) {
  KeptLongReply kept;
  const ReplyText value(std::string(kLongReplySize - 1, '1'));
  for (std::uint64_t held : {0, 1}) {
    EXPECT_EQ(*kept.message_for(value, held), reply_value(value.json())) << held;
  }
}

// Letting go frees the text kept for sending again; what the page holds is still known.
TEST(KeptLongReply, LettingGoKeepsTheToken) {
  KeptLongReply kept;
  const ReplyText report(long_json('a'));
  EXPECT_EQ(*kept.message_for(report, 0), keep(1, report));
  kept.let_go();
  EXPECT_EQ(*kept.message_for(report, 1), same(1));
  EXPECT_EQ(*kept.message_for(report, 0), keep(1, report));
}

// A text known by its address is not kept alive by it: once gone, a new text (perhaps at the
// same address) is a new reply.
TEST(KeptLongReply, AGoneTextIsNeverTakenForANewOne) {
  KeptLongReply kept;
  for (std::uint64_t token = 1; token <= 3; ++token) {
    const ReplyText report(long_json('a'));
    EXPECT_EQ(*kept.message_for(report, token - 1), keep(token, report)) << token;
    kept.let_go();
  }
}

}  // namespace
}  // namespace bw
