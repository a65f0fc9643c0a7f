#include "host/kept_long_reply.h"

#include <gtest/gtest.h>

#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <vector>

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

// A change from a text the page holds that equals the new one: the whole value is the common
// start, the envelope's closing brace the common end, and nothing lies between.
std::string no_change(std::uint64_t token, std::uint64_t held, const ReplyText& value) {
  const std::string envelope = reply_value(value.json());
  return kLongReplyChange + std::to_string(token) + " " + std::to_string(held) + " " +
         std::to_string(envelope.size() - 1) + " 1 ";
}

std::u16string utf16(std::string_view utf8) {
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

// The bridge's two scripts in one: the token and the text the page holds, as UTF-16 like its
// strings, and what the page script is handed for each message; nothing when the page must ask
// again for the whole text.
struct Page {
  std::string token;
  std::optional<std::u16string> text;

  std::optional<std::u16string> take(const std::string& message) {
    std::vector<std::string> f;
    std::size_t at = 6;
    auto field = [&] {
      const std::size_t gap = message.find(' ', at);
      f.push_back(message.substr(at, gap - at));
      at = gap + 1;
    };
    if (message.starts_with(kLongReplyKeep)) {
      field();
      token = f[0];
      text = utf16(message.substr(at));
      return text;
    }
    if (message.starts_with(kLongReplySame)) {
      if (message.substr(6) != token || !text) return std::nullopt;
      return text;
    }
    if (message.starts_with(kLongReplyChange)) {
      for (int i = 0; i < 4; ++i) field();
      const std::size_t start = std::stoul(f[2]), end = std::stoul(f[3]);
      if (f[1] != token || !text || start + end > text->size()) return std::nullopt;
      text = text->substr(0, start) + utf16(message.substr(at)) + text->substr(text->size() - end);
      token = f[0];
      return text;
    }
    return utf16(message);
  }
};

// "keep <token>", "same <token>", "diff <token> <held>" or "value".
std::string form(const std::string& message) {
  const std::size_t head = message.find(' ', 6);
  if (message.starts_with(kLongReplyKeep)) return "keep " + message.substr(6, head - 6);
  if (message.starts_with(kLongReplySame)) return "same " + message.substr(6);
  if (message.starts_with(kLongReplyChange)) {
    const std::size_t held_end = message.find(' ', head + 1);
    return "diff " + message.substr(6, held_end - 6);
  }
  return "value";
}

// A report-like value past the long-reply size: one entry per title, the newest first, each with
// characters of two, three and four bytes.
ReplyText report(const std::vector<std::string>& titles, char fill = 'x') {
  std::string out = "{\"inbox\":[";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"title\":\"" + titles[i] +
           "\",\"text\":\"caf\xC3\xA9 \xE2\x82\xAC"
           "5 \xF0\x9F\x98\x80 " +
           std::string(120, fill) + "\"}";
  }
  out += "]}";
  return ReplyText(std::move(out));
}

std::vector<std::string> titles(int count) {
  std::vector<std::string> out;
  for (int i = count; i > 0; --i) out.push_back("Note " + std::to_string(i));
  return out;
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
      {"an equal text made anew", &equal_but_new, 2, no_change(3, 2, equal_but_new)},
      {"the older text comes back", &changed, 3, no_change(4, 3, changed)},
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

// After a change, a call that holds the text sent last gets only what changed, and the page makes
// the very text a whole send would give; any other call gets the text whole, as does a change
// that is most of the text or a text whose code units the page could count otherwise.
TEST(KeptLongReply, AChangeGoesAsItselfToAPageHoldingTheTextSentLast) {
  std::vector<std::string> notes = titles(500);
  const ReplyText first = report(notes);
  notes.insert(notes.begin(), "\xF0\x9F\x98\x80 new \xC3\xA9");
  const ReplyText one_more = report(notes);
  notes[0] = "\xF0\x9F\x98\x81 new \xC3\xAA";
  const ReplyText edited = report(notes);
  const ReplyText other = report(notes, 'y');
  notes.erase(notes.begin() + 250);
  const ReplyText one_less = report(notes, 'y');
  std::string bad_text = one_less.json();
  bad_text.insert(bad_text.size() / 2, "\xFF");
  const ReplyText bad(std::move(bad_text));
  notes.pop_back();
  const ReplyText oldest_gone = report(notes, 'y');
  notes.erase(notes.begin());
  const ReplyText newest_gone = report(notes, 'y');
  ASSERT_GE(first.json().size(), kLongReplySize);

  KeptLongReply kept;
  Page page;
  const struct {
    const char* what;
    const ReplyText* value;
    std::uint64_t held;
    std::string form;
    bool reloaded = false;
  } steps[] = {
      {"the first page load", &first, 0, "keep 1"},
      {"the page holds it", &first, 1, "same 1"},
      {"a note arrives", &one_more, 1, "diff 2 1"},
      {"the page holds the new one", &one_more, 2, "same 2"},
      {"a note's first characters change", &edited, 2, "diff 3 2"},
      {"a call made before that change came", &edited, 2, "keep 3"},
      {"most of the text changes", &other, 3, "keep 4"},
      {"a page loaded since holds nothing", &one_less, 0, "keep 5", true},
      {"a token from nowhere", &one_less, 9, "keep 5"},
      {"a text that is not well-formed", &bad, 5, "keep 6"},
      {"the next change, from that text", &oldest_gone, 6, "keep 7"},
      {"and the page holds it", &oldest_gone, 7, "same 7"},
      {"the newest note leaves", &newest_gone, 7, "diff 8 7"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.reloaded) page = Page{};
    const std::string message = *kept.message_for(*step.value, step.held);
    EXPECT_EQ(form(message), step.form);
    const std::optional<std::u16string> text = page.take(message);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == utf16(reply_value(step.value->json())));
  }
}

// Letting go frees the texts kept for sending again and for changes: a change is then taken
// only from a text that still lives elsewhere (the report's cache keeps the current one).
TEST(KeptLongReply, AfterLettingGoAChangeNeedsTheTextSentLast) {
  KeptLongReply kept;
  Page page;
  const std::vector<std::string> notes = titles(500);
  auto take = [&](const ReplyText& value, std::uint64_t held) {
    const std::string message = *kept.message_for(value, held);
    EXPECT_TRUE(page.take(message) == utf16(reply_value(value.json())));
    return form(message);
  };
  const ReplyText first = report(notes);
  EXPECT_EQ(take(first, 0), "keep 1");
  kept.let_go();
  std::vector<std::string> grown = notes;
  grown.insert(grown.begin(), "one more");
  const ReplyText second = report(grown);
  EXPECT_EQ(take(second, 1), "diff 2 1");
  {
    grown.insert(grown.begin(), "and another");
    const ReplyText third = report(grown);
    EXPECT_EQ(take(third, 2), "diff 3 2");
    kept.let_go();
  }
  grown.insert(grown.begin(), "and a third");
  EXPECT_EQ(take(report(grown), 3), "keep 4");
}

}  // namespace
}  // namespace bw
