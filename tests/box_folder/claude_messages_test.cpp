/*
 * Tests how messages for Claude become files in the box's "For Claude" folder.
 * claude_message_file_name builds a name from the message time, up to 40 characters of its text
 * with punctuation blanked, and letters and digits of its id. claude_message_content heads the
 * trimmed text with the road it came by and its date. write_claude_messages writes each non-blank
 * message whose name is not yet taken and returns how many files it made. The suite pins the time
 * zone to UTC, and a fixed kNow is passed as the clock, so names and headers can be compared as
 * fixed strings.
 */
#include "box_folder/claude_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>

#include "box_folder/box_test_support.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Wed 1 May 2024, 09:30:00 UTC.
constexpr std::int64_t kMay1Ms = 1714555800000;
// Wed 2 Jan 2030, 03:04:05 UTC: the clock when the message carries no usable time.
const SystemTime kNow = SystemTime(std::chrono::seconds(1893553445));

class ClaudeMessagesTest : public testing::TempHomeTest {
 protected:
  // tzset makes the C library read TZ again, so local-time formatting gives UTC for every test in
  // the suite; it is not undone afterwards.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  fs::path for_claude() const { return box() / "For Claude"; }
};

TEST_F(ClaudeMessagesTest, FileNameOfTimeTitleAndId) {
  struct Case {
    const char* name;
    ClaudeMsg message;
    std::string expected;
  };
  // Worked case: the trimmed text's first 40 characters end at "book the". The colon and comma
  // become blanks, and the name shows single spaces. In the id, "é" is dropped while the title
  // keeps "Grüße", and "--" gives no bracketed id at all. An at of 0, a negative at, or one past
  // any date all fall back to kNow.
  const Case cases[] = {
      {"first 40 characters, punctuation blanked",
       {"", "  Plan for Monday: call the bank, book the room", kMay1Ms},
       "2024-05-01 093000 Plan for Monday call the bank book the.md"},
      {"dashed id gives its first 16 letters and digits",
       {"123e4567-e89b-12d3-a456-426614174000", "hi", kMay1Ms},
       "2024-05-01 093000 hi [123e4567e89b12d3].md"},
      {"slash and colon never reach the name",
       {"", "a/b:c\\d", kMay1Ms},
       "2024-05-01 093000 a b c d.md"},
      {"letters and digits of any script",
       {"é-1", "Grüße, 東京 ٣!", kMay1Ms},
       "2024-05-01 093000 Grüße 東京 ٣ [1].md"},
      {"no title, id kept", {"ab", "\U0001F389!!", kMay1Ms}, "2024-05-01 093000  [ab].md"},
      {"no title, no id", {"--", "\U0001F389", kMay1Ms}, "2024-05-01 093000 .md"},
      {"milliseconds dropped", {"", "x", kMay1Ms + 999}, "2024-05-01 093000 x.md"},
      {"at 0 is now", {"", "x", 0}, "2030-01-02 030405 x.md"},
      {"negative at is now", {"", "x", -5}, "2030-01-02 030405 x.md"},
      {"at past any date is now",
       {"", "x", std::numeric_limits<std::int64_t>::max()},
       "2030-01-02 030405 x.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude_message_file_name(c.message, kNow), c.expected);
  }
}

TEST_F(ClaudeMessagesTest, ContentHeadsTheTrimmedText) {
  // The header shows the message time to the minute, and the trimmed text ends in one line feed.
  // The second call has at 0, so kNow's date appears, and its inner CR LF is kept as it is.
  EXPECT_EQ(claude_message_content({"", "  hi \n", kMay1Ms}, "wifi", kNow),
            "From Brindlewick (wifi), Wed 1 May 2024, 09:30\n\nhi\n");
  EXPECT_EQ(claude_message_content({"", "one\r\n\ntwo", 0}, "internet", kNow),
            "From Brindlewick (internet), Wed 2 Jan 2030, 03:04\n\none\r\n\ntwo\n");
}

TEST_F(ClaudeMessagesTest, WritesEachMessageOnce) {
  // Five messages, three files. m2 is blank. The last two have no id and share their first 40
  // characters, so both map to one name and only the first is written.
  const std::vector<ClaudeMsg> messages = {
      {"m1", "Buy milk", kMay1Ms},
      {"m2", " \n\t ", kMay1Ms},  // blank: not written
      {"m3", "Call Anna",
       kMay1Ms},  // The same first 40 characters and no id: the same name, so one file.
      {"", "This message starts with the same forty characters, then A", kMay1Ms},
      {"", "This message starts with the same forty characters, then B", kMay1Ms},
  };
  Result<std::size_t> first = write_claude_messages(messages, "wifi");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 3u);
  EXPECT_THAT(
      names_in(for_claude()),
      ElementsAre("2024-05-01 093000 Buy milk [m1].md", "2024-05-01 093000 Call Anna [m3].md",
                  "2024-05-01 093000 This message starts with the same forty.md"));
  EXPECT_EQ(read_file(for_claude() / "2024-05-01 093000 Buy milk [m1].md"),
            "From Brindlewick (wifi), Wed 1 May 2024, 09:30\n\nBuy milk\n");

  // Delivered again (a retry, or the same message by the other road): nothing new.
  Result<std::size_t> again = write_claude_messages(messages, "internet");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(names_in(for_claude()).size(), 3u);
  EXPECT_THAT(
      read_file(for_claude() / "2024-05-01 093000 This message starts with the same forty.md"),
      ::testing::EndsWith("then A\n"));
}

TEST_F(ClaudeMessagesTest, AnEmptyListStillMakesTheFolder) {
  Result<std::size_t> written = write_claude_messages({}, "internet");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 0u);
  EXPECT_TRUE(fs::is_directory(for_claude()));
}

TEST_F(ClaudeMessagesTest, AFolderAtTheNameCountsAsWritten) {
  // A directory already at the target name is treated as the message being there: no error, and a
  // count of 0.
  fs::create_directories(for_claude() / "2024-05-01 093000 x.md");
  Result<std::size_t> written = write_claude_messages({{"", "x", kMay1Ms}}, "wifi");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 0u);
}

TEST_F(ClaudeMessagesTest, AMessageThatCannotBeSavedFailsTheCallAndIsWrittenOnRetry) {
  // A plain file at the folder's path stops the folder from being made. The whole call then fails
  // with a message meant for the user. Nothing counts as written, so the retry after removing the
  // file writes both messages.
  write_file(for_claude(), "a file where the folder should be");
  const std::vector<ClaudeMsg> messages = {{"a", "one", kMay1Ms}, {"b", "two", kMay1Ms}};

  Result<std::size_t> blocked = write_claude_messages(messages, "wifi");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Couldn't save the messages for Claude on the PC - try again");

  fs::remove(for_claude());
  Result<std::size_t> retried = write_claude_messages(messages, "wifi");
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*retried, 2u);
  // Blank and duplicate messages alone never fail, even with the folder blocked.
  fs::remove_all(for_claude());
  write_file(for_claude(), "blocked");
  // Blank text with at 0 needs no file, so the blocked folder does not matter and the result is ok
  // with 0.
  Result<std::size_t> blank = write_claude_messages({{"", "  ", 0}}, "wifi");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, 0u);
}

TEST_F(ClaudeMessagesTest, AMessageWithoutTimeIsNamedByTheClock) {
  Result<std::size_t> written = write_claude_messages({{"z", "now", 0}}, "wifi");
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(*written, 1u);
  // The real clock names this file, so only the shape is checked: date, six-digit time, text, then
  // the id in brackets.
  EXPECT_THAT(names_in(for_claude()),
              ElementsAre(MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6} now \[z\]\.md$)")));
}

}  // namespace
}  // namespace bw
