/*
 * Tests where the box folder is placed, that subfolders are made on request, when the claude-chat
 * switch counts as on, and how move_into_folder names a file whose name is already taken. In that
 * case the file gets a time prefix, then a counter, and a long name is shortened at a whole UTF-8
 * character while keeping its extension. A file moved to another file system is copied. The tests
 * run in the TempHomeTest fixture, and the table-driven tests reset their folders before each
 * case.
 */
#include "box_folder/box_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "box_folder/box_test_support.h"
#include "core/time_text.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class BoxFolderTest : public testing::TempHomeTest {};

TEST_F(BoxFolderTest, BaseFolderComesFromUserProfileThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"profile wins over home", "/p", "/h", "/p/Documents/Brindlewick Box"},
      {"home when profile unset", std::nullopt, "/h", "/h/Documents/Brindlewick Box"},
      // A variable that is set counts even when empty: the box is then relative.
      {"empty profile", "", "/h", "Documents/Brindlewick Box"},
  };
  // Each case sets or clears both variables itself, so the outcome does not depend on the order of
  // the cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.profile)
      ::setenv("USERPROFILE", c.profile->c_str(), 1);
    else
      ::unsetenv("USERPROFILE");
    if (c.home)
      ::setenv("HOME", c.home->c_str(), 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(box_dir_path(), c.expected);
  }
}

TEST_F(BoxFolderTest, WithoutProfileOrHomeTheBoxLiesInAPrivateTempFolder) {
  const fs::path tmp = home_ / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::unsetenv("HOME");
  // This is the expected private folder name. The planted link takes it, so the box must land
  // under the next name, which ends in "-1".
  const std::string own = "brindlewick-" + std::to_string(::getuid());

  // Someone planted a link under the expected name, pointing at a folder they can read.
  fs::create_directories(home_ / "theirs");
  fs::create_directory_symlink(home_ / "theirs", tmp / own);

  const fs::path box = box_dir_path();
  ::unsetenv("TMPDIR");
  ASSERT_EQ(box.parent_path().parent_path().parent_path(), tmp);
  const fs::path base = box.parent_path().parent_path();
  EXPECT_EQ(base.filename(), own + "-1");
  struct stat st {};
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // lstat shows base is a real folder rather than a followed link, and it has no group or other
  // permission bits.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(fs::is_empty(home_ / "theirs"));
}

TEST_F(BoxFolderTest, SubfolderIsCreatedWithTheBox) {
  EXPECT_FALSE(fs::exists(box()));
  const fs::path to_phone = box_subfolder("To phone");
  EXPECT_EQ(to_phone, box() / "To phone");
  EXPECT_TRUE(fs::is_directory(to_phone));
  // Asking again for a folder that exists is fine.
  EXPECT_EQ(box_subfolder("To phone"), to_phone);
}

TEST_F(BoxFolderTest, ClaudeChatIsOnOnlyForAFileOfThatName) {
  // Asking must not create the box as a side effect.
  EXPECT_FALSE(claude_chat_on());
  EXPECT_FALSE(fs::exists(box())) << "the test must create nothing";

  fs::create_directories(box() / "claude-chat.on");
  // A folder of that name does not count; only a regular file does, even an empty one.
  EXPECT_FALSE(claude_chat_on());

  fs::remove(box() / "claude-chat.on");
  write_file(box() / "claude-chat.on", "");
  EXPECT_TRUE(claude_chat_on());
}

class MoveIntoFolderTest : public testing::TempHomeTest {
 protected:
  fs::path source(std::string_view content = "new") {
    const fs::path file = home_ / "To phone" / "list.txt";
    write_file(file, content);
    return file;
  }
  // Sent does not exist until a move creates it.
  fs::path sent() const { return home_ / "To phone" / "Sent"; }
};

TEST_F(MoveIntoFolderTest, CreatesTheFolderAndMovesTheFile) {
  const fs::path file = source();
  ASSERT_TRUE(move_into_folder(file, sent()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(sent() / "list.txt"), "new");
}

TEST_F(MoveIntoFolderTest, ATakenNameGetsTheTimeInFrontAndNothingIsReplaced) {
  // Expects a date with dashes, a space, six time digits and a space before the old name.
  const std::string time_name = R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6} list\.txt$)";
  struct Case {
    const char* name;
    void (*occupy)(const fs::path& target);
  };
  const Case cases[] = {
      {"a file", [](const fs::path& t) { write_file(t, "old"); }},
      {"a folder", [](const fs::path& t) { fs::create_directories(t); }},
      {"a dangling link", [](const fs::path& t) { fs::create_symlink("nowhere", t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sent());
    fs::create_directories(sent());
    c.occupy(sent() / "list.txt");
    const fs::path file = source();

    ASSERT_TRUE(move_into_folder(file, sent()));
    EXPECT_FALSE(fs::exists(file));
    const std::vector<std::string> names = names_in(sent());
    // Exactly two names means the move added one and replaced nothing. The prefixed name is
    // expected first, because a digit sorts before 'l'.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "list.txt");
    EXPECT_THAT(names[0], MatchesRegex(time_name));
    EXPECT_EQ(read_file(sent() / names[0]), "new");
    // A folder or a dangling link has no content to read, so only a file occupant is checked for
    // "old".
    if (fs::is_regular_file(fs::symlink_status(sent() / "list.txt"))) {
      EXPECT_EQ(read_file(sent() / "list.txt"), "old");
    }
  }
}

TEST_F(MoveIntoFolderTest, ATakenTimeNameGetsACounter) {
  fs::create_directories(sent());
  write_file(sent() / "list.txt", "first");
  // Occupy the time-prefixed name for every second the move might read from the clock.
  const auto now = std::chrono::system_clock::now();
  // Thirty seconds of taken names cover a slow run, so whichever second the move reads, its time
  // name is taken and it must add "(2)".
  for (int s = 0; s < 30; ++s) {
    write_file(sent() / (file_time_text(now + std::chrono::seconds(s)) + " list.txt"), "second");
  }
  const fs::path file = source("third");

  ASSERT_TRUE(move_into_folder(file, sent()));
  EXPECT_FALSE(fs::exists(file));
  std::vector<std::string> counted;
  for (const std::string& name : names_in(sent())) {
    // Exactly one name may carry the counter, and only that one may hold the moved content.
    if (name.find("(2)") != std::string::npos)
      counted.push_back(name);
    else
      EXPECT_NE(read_file(sent() / name), "third") << name;
  }
  ASSERT_THAT(counted, ElementsAre(MatchesRegex(R"(^[0-9-]{10} [0-9]{6} \(2\) list\.txt$)")));
  EXPECT_EQ(read_file(sent() / counted[0]), "third");
}

// Whether `text` is whole UTF-8 characters (no character cut in two).
bool whole_utf8(std::string_view text) {
  // A lead byte of 0xF0 or above starts four bytes, 0xE0 or above three, and any other byte from
  // 0x80 two. A continuation byte (10xxxxxx) in lead position fails, and so does a sequence that
  // runs past the end, such as a lone "\xC3".
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if ((lead & 0xC0) == 0x80 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST_F(MoveIntoFolderTest, ATakenNameTooLongForTheTimeIsShortenedAndKeepsItsExtension) {
  struct Case {
    const char* what;
    std::string name;
    bool keeps_extension;
  };
  // Each name is 254 or 255 bytes, so the 18-byte time prefix always goes over the 255-byte limit.
  // For example, "b", 250 bytes of é and ".md" make 254 bytes.
  const Case cases[] = {
      {"plain letters", std::string(251, 'a') + ".txt", true},
      {"two-byte letters cut in the middle",
       "b" +
           [] {
             std::string s;
             for (int i = 0; i < 125; ++i) s += "\xC3\xA9";  // é
             return s;
           }() +
           ".md",
       true},
      {"three-byte letters",
       [] {
         std::string s;
         for (int i = 0; i < 83; ++i) s += "\xE6\x97\xA5";  // 日
         return s;
       }() +
           ".json",
       true},
      {"four-byte letters",
       "xy" +
           [] {
             std::string s;
             for (int i = 0; i < 62; ++i) s += "\xF0\x9F\x93\x9D";  // 📝
             return s;
           }() +
           ".txt",
       true},
      {"an extension too long to keep", "a." + std::string(252, 'e'), false},
      {"no extension", std::string(255, 'n'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.name.size(), 255u);
    // Removing the source folder clears Sent too, and write_file is relied on to recreate both.
    fs::remove_all(home_ / "To phone");
    write_file(sent() / c.name, "old");
    const fs::path file = home_ / "To phone" / c.name;
    write_file(file, "new");

    ASSERT_TRUE(move_into_folder(file, sent())) << c.name;
    EXPECT_FALSE(fs::exists(file));
    const std::vector<std::string> names = names_in(sent());
    ASSERT_EQ(names.size(), 2u);
    const std::string& moved = names[0] == c.name ? names[1] : names[0];
    EXPECT_EQ(read_file(sent() / c.name), "old");
    EXPECT_EQ(read_file(sent() / moved), "new");
    EXPECT_LE(moved.size(), 255u);
    // With the 'a' name, 18 + 251 + 4 = 273 bytes, so 18 'a's go and the name is exactly 255
    // bytes. A cut at a character boundary can cost up to three bytes more, which is why the floor
    // is 250.
    EXPECT_GE(moved.size(), 250u) << "no more is cut than needed";
    EXPECT_THAT(moved, MatchesRegex(R"(^[0-9-]{10} [0-9]{6} .*)"));
    EXPECT_TRUE(whole_utf8(moved));
    // The shortened name is the start of the old one, then its extension.
    const std::string extension = c.keeps_extension ? fs::path(c.name).extension().string() : "";
    EXPECT_TRUE(moved.ends_with(extension)) << moved;
    // Skips the 18-byte prefix: ten date characters, a space, six time digits and a space.
    const std::string kept = moved.substr(18, moved.size() - 18 - extension.size());
    EXPECT_TRUE(c.name.starts_with(kept)) << moved;
  }
}

TEST_F(MoveIntoFolderTest, ShortenedNamesThatMeetGetACounter) {
  // Two long names that differ only past the cut land on the same shortened name.
  const std::string first = std::string(240, 'a') + "1234567890.txt";
  const std::string second = std::string(240, 'a') + "0987654321.txt";
  write_file(sent() / first, "old 1");
  write_file(sent() / second, "old 2");
  write_file(home_ / "To phone" / first, "new 1");
  write_file(home_ / "To phone" / second, "new 2");

  ASSERT_TRUE(move_into_folder(home_ / "To phone" / first, sent()));
  ASSERT_TRUE(move_into_folder(home_ / "To phone" / second, sent()));
  std::vector<std::string> contents;
  for (const std::string& name : names_in(sent())) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".txt")) << name;
    contents.push_back(read_file(sent() / name));
  }
  std::sort(contents.begin(), contents.end());
  // All four contents survive, so neither move replaced an existing file.
  EXPECT_THAT(contents, ElementsAre("new 1", "new 2", "old 1", "old 2"));
}

TEST_F(MoveIntoFolderTest, AFolderThatCannotBeMadeLeavesTheFileWhereItWas) {
  // A regular file at the Sent path keeps the folder from being made.
  write_file(sent(), "a file where the folder should be");
  const fs::path file = source();
  const Status moved = move_into_folder(file, sent());
  EXPECT_FALSE(moved);
  EXPECT_THAT(moved.error(), ::testing::HasSubstr("Couldn't move"));
  EXPECT_EQ(read_file(file), "new");
}

TEST_F(MoveIntoFolderTest, AcrossFileSystemsTheFileIsCopiedThenRemoved) {
  struct stat here {
  }, there{};
  // The test only means something when /dev/shm lies on a different device than the temporary
  // home, as compared by st_dev.
  if (::stat(home_.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/bw-box-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // Because this name is taken, the copied file must also get a time-prefixed name, so naming and
  // copying are tested together.
  write_file(folder / "list.txt", "old");

  const fs::path file = source("new");
  EXPECT_TRUE(move_into_folder(file, folder));
  EXPECT_FALSE(fs::exists(file));
  const std::vector<std::string> names = names_in(folder);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_file(folder / "list.txt"), "old");
  EXPECT_EQ(read_file(folder / names[0]), "new");
  // The folder in /dev/shm lies outside the fixture's home, so the test removes it itself.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace bw
