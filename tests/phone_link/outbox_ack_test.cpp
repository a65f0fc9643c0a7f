/*
 * Checks how phone acknowledgements remove outbox records. ack_id_filter judges one id,
 * collect_ack_ids splits a comma-separated value into the ids kept, remove_acknowledged drops
 * named uids and over-age posted records from a vector, and ack_outbox applies this to the shared
 * state and writes outbox.json.
 */
#include "phone_link/outbox_ack.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_state.h"
#include "phone_link/phone_link_fixture.h"

namespace bw::testing {
namespace {

// Ids are 1 to 32 hex digits of either case. Empty pieces, blanks, non-hex letters, percent
// escapes and non-ASCII bytes are refused.
TEST(AckIdFilter, OneToThirtyTwoHexDigits) {
  struct Case {
    std::string piece;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"a", true},
           {"0123456789abcdefABCDEF", true},
           {std::string(32, 'f'), true},
           {std::string(33, 'f'), false},
           {"", false},
           {" ab", false},
           {"ab ", false},
           {"abg", false},
           {"%2C", false},
           {"\xc3\xa9", false},
       }) {
    EXPECT_EQ(ack_id_filter(c.piece), c.kept) << c.piece;
  }
}

// Pieces are not trimmed or percent-decoded. A bad or empty piece is dropped on its own, while the
// good ones keep their order and repeats.
TEST(CollectAckIds, KeepsGoodPiecesInOrderWithDuplicates) {
  struct Case {
    std::string_view value;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {",", {}},
           {"aa,bb", {"aa", "bb"}},
           {"aa,,bb,", {"aa", "bb"}},
           {"aa%2Cbb,cc", {"cc"}},
           {"AA,aa,aa", {"AA", "aa", "aa"}},
           {" aa,bb ,cc", {"cc"}},
       }) {
    EXPECT_EQ(collect_ack_ids(c.value), c.ids) << c.value;
  }
}

OutNote out(std::string uid, std::int64_t ts, bool posted) {
  OutNote note;
  note.uid = std::move(uid);
  note.ts = ts;
  note.posted = posted;
  return note;
}

std::vector<std::string> uids(const std::vector<OutNote>& outbox) {
  std::vector<std::string> out;
  for (const OutNote& note : outbox) out.push_back(note.uid);
  return out;
}

// A posted record one second older than kPostedMaxAgeSeconds goes even with no ids, while one
// exactly that old stays. An unposted record is never aged out, whatever its ts, and uids match
// case-sensitively.
TEST(RemoveAcknowledged, ByExactUidAndPostedAgeOnly) {
  const std::int64_t now = 1'800'000'000;
  const std::int64_t month = kPostedMaxAgeSeconds;
  const std::vector<OutNote> outbox{
      out("aa", now, false),          out("bb", now, false),      out("old", now - month - 1, true),
      out("edge", now - month, true), out("unposted", -5, false), out("cc", now, true),
  };
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> left;
    bool changed;
  };
  for (const Case& c : std::vector<Case>{
           {"no ids: only the old posted record", {}, {"aa", "bb", "edge", "unposted", "cc"}, true},
           {"two uids", {"cc", "aa"}, {"bb", "edge", "unposted"}, true},
           {"same uid twice", {"bb", "bb"}, {"aa", "edge", "unposted", "cc"}, true},
           {"upper case matches nothing", {"AA"}, {"aa", "bb", "edge", "unposted", "cc"}, true},
           {"unposted goes only when named", {"unposted"}, {"aa", "bb", "edge", "cc"}, true},
       }) {
    // Each case works on its own copy of the six records.
    auto left = outbox;
    EXPECT_EQ(remove_acknowledged(left, c.ids, now), c.changed) << c.name;
    EXPECT_EQ(uids(left), c.left) << c.name;
  }
  // Nothing is over age and "ff" names no uid, so the call reports no change and leaves both
  // records.
  auto fresh = std::vector<OutNote>{out("aa", now, false), out("p", now - month, true)};
  EXPECT_FALSE(remove_acknowledged(fresh, {"ff"}, now));
  EXPECT_EQ(fresh.size(), 2u);
}

class AckOutboxTest : public PhoneLinkTest {};

TEST_F(AckOutboxTest, SavesOnlyWhenSomethingWent) {
  lock_state()->outbox = {out("aa", 100, false), out("bb", 100, true)};
  const std::int64_t now = 100 + kPostedMaxAgeSeconds;

  // "bb" is exactly at the age limit and "ff" matches nothing, so nothing changes and no file is
  // written.
  ack_outbox({"ff"}, now);
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "outbox.json"));

  // One second later "bb" is over age, so it goes and the saved file lists only "aa".
  ack_outbox({}, now + 1);
  EXPECT_EQ(uids(lock_state()->outbox), std::vector<std::string>{"aa"});
  EXPECT_NE(file_text("outbox.json").find("\"aa\""), std::string::npos);
  EXPECT_EQ(file_text("outbox.json").find("\"bb\""), std::string::npos);
}

}  // namespace
}  // namespace bw::testing
