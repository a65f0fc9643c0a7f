#include "box_folder/box_scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "box_folder/box_test_support.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/diag_log.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BoxScannerTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    set_app_state(AppState{});  // once per process; later calls change nothing
    fs::create_directories(data_dir());
    AppState fresh;
    fresh.data_dir = data_dir();
    *lock_state() = std::move(fresh);
  }

  fs::path data_dir() const { return home_ / "data"; }
  fs::path to_phone() const { return box() / "To phone"; }
  fs::path from_claude() const { return box() / "From Claude"; }

  // Lines of the diagnostic log that mention `needle`. The log folder is set once per process, so
  // it lies in a folder that lasts as long as the test program.
  static std::size_t diag_lines_with(std::string_view needle) {
    struct LogHome {
      fs::path dir = fs::temp_directory_path() / ("bw-box-diag-" + std::to_string(::getpid()));
      LogHome() { init_diag_log(dir); }
      ~LogHome() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
    };
    static LogHome home;
    std::size_t count = 0;
    for (const std::string& name : names_in(home.dir / "logs")) {
      std::istringstream lines(read_file(home.dir / "logs" / name));
      for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) ++count;
      }
    }
    return count;
  }

  static std::vector<OutNote> outbox() { return lock_state()->outbox; }
  static std::vector<LogLine> log() { return lock_state()->log; }
  static std::vector<Note> notes_of(const std::vector<OutNote>& records) {
    std::vector<Note> notes;
    for (const OutNote& r : records) notes.push_back(r.note);
    return notes;
  }
};

Note list(std::string title, std::vector<Item> items) {
  return Note{std::move(title), "list", "", std::move(items)};
}
Note text(std::string title, std::string body) {
  return Note{std::move(title), "text", body, {}};
}

constexpr std::string_view kShopping = "# Shopping\n- [ ] milk\n- [x] bread\nremember the bags\n";

TEST_F(BoxScannerTest, TextFilesFromBothFoldersBecomeOutboxNotes) {
  write_file(to_phone() / "shopping.txt", kShopping);
  write_file(from_claude() / "shopping.md", kShopping);
  const std::int64_t before = unix_seconds(std::chrono::system_clock::now());

  scan_box();

  const std::vector<OutNote> records = outbox();
  ASSERT_EQ(records.size(), 2u);
  // "To phone" first, as a checklist; "From Claude" as text with boxes.
  EXPECT_EQ(records[0].note, list("Shopping", {{"milk", false}, {"bread", true}}));
  EXPECT_FALSE(records[0].claude);
  EXPECT_EQ(records[1].note, text("Shopping", "\u2610 milk\n\u2611 bread"));
  EXPECT_TRUE(records[1].claude);
  for (const OutNote& r : records) {
    EXPECT_THAT(r.uid, ::testing::MatchesRegex("^[0-9a-f]{16}$"));
    EXPECT_FALSE(r.posted);
    EXPECT_EQ(r.ts, records[0].ts);
    EXPECT_GE(r.ts, before);
  }
  EXPECT_NE(records[0].uid, records[1].uid);

  EXPECT_THAT(names_in(to_phone()), ElementsAre("Sent"));
  EXPECT_THAT(names_in(to_phone() / "Sent"), ElementsAre("shopping.txt"));
  EXPECT_THAT(names_in(from_claude() / "Sent"), ElementsAre("shopping.md"));

  const std::vector<LogLine> lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].n, 2u);
  EXPECT_EQ(lines[0].status, "out");
  EXPECT_EQ(lines[0].msg, "2 notes waiting for the phone (it gets them when it connects)");
  EXPECT_TRUE(fs::exists(data_dir() / "outbox.json"));

  // Handled files are gone from the scanned folders: a second scan adds nothing.
  scan_box();
  EXPECT_EQ(outbox().size(), 2u);
}

// A name as long as the file system allows, already in "Sent" or "Couldn't read" from an earlier
// file: the new file still leaves "To phone", under a shortened name.
TEST_F(BoxScannerTest, ALongNameAlreadyHandledOnceStillLeavesTheFolder) {
  const std::string text_name = std::string(251, 't') + ".txt";
  const std::string other_name = std::string(251, 'p') + ".pdf";
  write_file(to_phone() / "Sent" / text_name, "old");
  write_file(to_phone() / "Couldn't read" / other_name, "old");
  write_file(to_phone() / text_name, kShopping);
  write_file(to_phone() / other_name, "%PDF");

  scan_box();

  EXPECT_THAT(names_in(to_phone()), ElementsAre("Couldn't read", "Sent"));
  EXPECT_EQ(names_in(to_phone() / "Sent").size(), 2u);
  EXPECT_EQ(names_in(to_phone() / "Couldn't read").size(), 2u);
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0].note.title, "Shopping");
}

TEST_F(BoxScannerTest, OneNoteGetsTheSingularLogLine) {
  write_file(to_phone() / "a.txt", "hello");
  scan_box();
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0].n, 1u);
  EXPECT_EQ(log()[0].msg, "1 note waiting for the phone (it gets it when it connects)");
  EXPECT_EQ(notes_of(outbox()), std::vector<Note>{text("hello", "")});
}

TEST_F(BoxScannerTest, JsonFilesInEitherForm) {
  struct Case {
    const char* name;
    std::string_view content;
    std::optional<std::vector<Note>> expected;  // nothing: "Couldn't read"
  };
  const Case cases[] = {
      {"object with notes, other keys ignored",
       R"({"title":"ignored","notes":[{"title":"a","text":"b"},{"kind":"list","items":[{"t":"x"}]}]})",
       std::vector<Note>{{"a", "", "b", {}}, {"", "list", "", {{"x", false}}}}},
      {"empty notes: moved to Sent, no record", R"({"notes":[]})", std::vector<Note>{}},
      {"one-element array of notes", R"([[{"title":"a"}]])", std::vector<Note>{{"a", "", "", {}}}},
      {"a single note", "{\"title\":\"t\",\"text\":\"x\"}\n\t ",
       std::vector<Note>{{"t", "", "x", {}}}},
      {"an empty array is one default note", "[]", std::vector<Note>{Note{}}},
      {"null notes: one note from the other keys", R"({"notes":null,"title":"n"})",
       std::vector<Note>{{"n", "", "", {}}}},
      // Neither array counts; read as one note, "notes" is a key it does not know.
      {"notes twice", R"({"notes":[{"title":"a"}],"notes":[]})", std::vector<Note>{Note{}}},
      {"a plain array of notes", R"([{"title":"a"},{"title":"b"}])", std::nullopt},
      {"text after the value", R"({"title":"a"} x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"title\":\"a\"}", std::nullopt},
      {"not JSON", "title: a", std::nullopt},
      {"a string", R"("a")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_file(to_phone() / "n.json", c.content);
    scan_box();
    if (c.expected) {
      EXPECT_EQ(notes_of(outbox()), *c.expected);
      EXPECT_THAT(names_in(to_phone() / "Sent"), ElementsAre("n.json"));
    } else {
      EXPECT_THAT(outbox(), IsEmpty());
      EXPECT_THAT(names_in(to_phone() / "Couldn't read"), ElementsAre("n.json"));
    }
    EXPECT_THAT(names_in(to_phone()), ::testing::Not(::testing::Contains("n.json")));
    // No record, no log line, no save.
    EXPECT_EQ(log().size(), outbox().empty() ? 0u : 1u);
    EXPECT_EQ(fs::exists(data_dir() / "outbox.json"), !outbox().empty());
  }
}

TEST_F(BoxScannerTest, FromClaudeListsInJsonBecomeText) {
  write_file(from_claude() / "c.json",
             R"({"notes":[{"title":"L","kind":"list","text":"gone","items":[{"t":"a","done":true}]},
                          {"title":"T","kind":"text","text":"kept"}]})");
  scan_box();
  EXPECT_EQ(notes_of(outbox()), (std::vector<Note>{text("L", "\u2611 a"), text("T", "kept")}));
}

TEST_F(BoxScannerTest, NamesDecideWhatIsRead) {
  write_file(to_phone() / "NOTES.TXT", "upper");
  write_file(to_phone() / "a.MD", "md");
  write_file(to_phone() / "plain", "no extension");
  write_file(to_phone() / "photo.png", "\x89PNG");
  write_file(to_phone() / ".hidden.txt", "never touched");
  write_file(to_phone() / ".txt", "a dot-file too");
  fs::create_directories(to_phone() / "folder.txt");
  // An entry whose attributes cannot be read is left where it is, not moved aside.
  fs::create_symlink("nowhere", to_phone() / "dangling.txt");

  scan_box();

  std::set<std::string> titles;
  for (const Note& n : notes_of(outbox())) titles.insert(n.title);
  EXPECT_EQ(titles, (std::set<std::string>{"upper", "md"}));
  EXPECT_THAT(names_in(to_phone() / "Sent"), ElementsAre("NOTES.TXT", "a.MD"));
  EXPECT_THAT(names_in(to_phone() / "Couldn't read"), ElementsAre("photo.png", "plain"));
  EXPECT_THAT(names_in(to_phone()), ElementsAre(".hidden.txt", ".txt", "Couldn't read", "Sent",
                                                "dangling.txt", "folder.txt"));
}

TEST_F(BoxScannerTest, TheStemTitlesAFileWithoutTitle) {
  write_file(to_phone() / "groceries.list.md", "##\n- [ ] tea\n");
  write_file(from_claude() / "empty.txt", "");
  // A name that is not UTF-8: the title shows U+FFFD, the file keeps its own name in "Sent".
  write_file(from_claude() / "caf\xE9.txt", "");
  scan_box();
  const std::vector<Note> notes = notes_of(outbox());
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], list("groceries.list", {{"tea", false}}));
  EXPECT_THAT(std::vector<Note>(notes.begin() + 1, notes.end()),
              ::testing::UnorderedElementsAre(text("caf\uFFFD", ""), text("empty", "")));
  EXPECT_THAT(names_in(from_claude() / "Sent"), ElementsAre("caf\xE9.txt", "empty.txt"));
  EXPECT_THAT(names_in(from_claude()), ElementsAre("Sent"));
}

TEST_F(BoxScannerTest, ContentThatIsNoTextIsNotRead) {
  write_file(to_phone() / "latin1.txt", "caf\xE9");
  write_file(to_phone() / "big.txt", std::string(4 * 1024 * 1024 + 1, 'a'));
  write_file(to_phone() / "limit.txt", std::string(4 * 1024 * 1024, 'b'));
  scan_box();
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0].note.title.size(), 4u * 1024 * 1024);
  EXPECT_THAT(names_in(to_phone() / "Couldn't read"), ElementsAre("big.txt", "latin1.txt"));
  EXPECT_THAT(names_in(to_phone() / "Sent"), ElementsAre("limit.txt"));
}

TEST_F(BoxScannerTest, AFileStillBeingWrittenWaits) {
  // Written just now, a file waits while younger than the settle time of 2 s. A scan that ends
  // after that (a loaded machine) tells nothing either way, so it is tried again afresh, a few
  // times at most.
  const fs::path young = to_phone() / "young.txt";
  bool scanned_young = false;
  for (int attempt = 0; attempt < 5 && !scanned_young; ++attempt) {
    fs::remove_all(box());
    AppState fresh;
    fresh.data_dir = data_dir();
    *lock_state() = std::move(fresh);
    write_file(to_phone() / "future.txt", "future", -std::chrono::minutes(5));
    write_file(young, "young", std::chrono::milliseconds(0));
    const auto written = fs::last_write_time(young);
    scan_box();
    scanned_young = fs::file_time_type::clock::now() - written < std::chrono::seconds(2);
  }
  ASSERT_TRUE(scanned_young) << "no scan ended within 2 s of writing the file";
  EXPECT_EQ(notes_of(outbox()), std::vector<Note>{text("future", "")});
  EXPECT_THAT(names_in(to_phone()), ElementsAre("Sent", "young.txt"));

  fs::last_write_time(young, fs::file_time_type::clock::now() - std::chrono::seconds(3));
  scan_box();
  EXPECT_EQ(outbox().size(), 2u);
  EXPECT_EQ(outbox()[1].note.title, "young");
}

TEST_F(BoxScannerTest, OnlyUnreadableFilesAddNoLogLineAndNoSave) {
  write_file(to_phone() / "x.doc", "?");
  scan_box();
  EXPECT_THAT(log(), IsEmpty());
  EXPECT_FALSE(fs::exists(data_dir() / "outbox.json"));
}

TEST_F(BoxScannerTest, RecordsGoToTheEndOfTheOutbox) {
  OutNote earlier;
  earlier.uid = "0000000000000001";
  earlier.note = text("earlier", "");
  lock_state()->outbox.push_back(earlier);
  write_file(to_phone() / "later.txt", "later");
  scan_box();
  ASSERT_EQ(outbox().size(), 2u);
  EXPECT_EQ(outbox()[0], earlier);
  EXPECT_EQ(outbox()[1].note.title, "later");
}

// A file that cannot be moved into "Sent" gives no notes, and is not read again (which would
// queue its notes again) until it changes.
TEST_F(BoxScannerTest, AFileThatCannotBeMovedIsHeldBackUntilItChanges) {
  // A dangling link in place of "Sent": the folder cannot be made, and the scan passes it over.
  fs::create_directories(to_phone());
  fs::create_symlink("nowhere", to_phone() / "Sent");
  write_file(to_phone() / "stuck.txt", "stuck");
  const std::string in_log = (to_phone() / "stuck.txt").string();
  ASSERT_EQ(diag_lines_with(in_log), 0u);
  StuckFiles stuck;

  scan_box(stuck);
  scan_box(stuck);
  EXPECT_THAT(outbox(), IsEmpty());
  EXPECT_THAT(log(), IsEmpty());
  EXPECT_EQ(stuck.files.count(to_phone() / "stuck.txt"), 1u);
  // Said once, not at every scan.
  EXPECT_EQ(diag_lines_with(in_log), 1u);

  // The way is clear, but the file is unchanged: still held back.
  fs::remove(to_phone() / "Sent");
  scan_box(stuck);
  EXPECT_THAT(outbox(), IsEmpty());
  EXPECT_THAT(names_in(to_phone()), ElementsAre("stuck.txt"));
  EXPECT_FALSE(fs::exists(to_phone() / "Sent"));

  // Changed: read and moved, once.
  write_file(to_phone() / "stuck.txt", "stuck again");
  scan_box(stuck);
  scan_box(stuck);
  EXPECT_EQ(notes_of(outbox()), std::vector<Note>{text("stuck again", "")});
  EXPECT_THAT(names_in(to_phone() / "Sent"), ElementsAre("stuck.txt"));
  EXPECT_TRUE(stuck.files.empty());
}

TEST_F(BoxScannerTest, AFileThatCannotBeMovedAsideIsHeldBackToo) {
  fs::create_directories(to_phone());
  fs::create_symlink("nowhere", to_phone() / "Couldn't read");
  write_file(to_phone() / "bad.json", "{");
  StuckFiles stuck;
  scan_box(stuck);
  EXPECT_EQ(stuck.files.count(to_phone() / "bad.json"), 1u);
  // Once the file is gone, it is forgotten.
  fs::remove(to_phone() / "bad.json");
  scan_box(stuck);
  EXPECT_TRUE(stuck.files.empty());
}

TEST_F(BoxScannerTest, TheScannedFoldersAreMadeWhenMissing) {
  scan_box();
  EXPECT_TRUE(fs::is_directory(to_phone()));
  EXPECT_TRUE(fs::is_directory(from_claude()));
  EXPECT_FALSE(fs::exists(box() / "For Claude"));
}

}  // namespace
}  // namespace bw
