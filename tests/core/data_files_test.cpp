/*
 * Tests saving and loading the app's five JSON data files in one data folder, through save_state,
 * load_settings, load_list and remove_save_leftovers. Small helpers read and write raw bytes, list
 * file names and permission bits, build a fully filled AppState and load every file back for
 * comparison. The tests check several things. The first save makes a 0700 folder of 0600 files,
 * and every save writes exactly what to_pretty_json gives. A file that cannot be read, or is not a
 * regular file, is renamed aside with an ".unreadable-" suffix and replaced by a default. Saves
 * killed midway or failed through FailingFileSystem leave each file whole, and the failures are
 * reported and logged. Several tests fork a child so that a blocking or killed save cannot hang or
 * take down the test process.
 */
#include "core/data_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/json_write.h"
#include "core/scoped_temp_dir.h"
#include "support/diag_log_folder.h"
#include "support/failing_file_system.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes with no newline translation. A file that cannot be opened gives an empty string,
// because the iterator meets end of input at once.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before any following line reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  // Collects bare file names, dot-files included, so a stray temporary or set-aside file shows up
  // in the set whatever order the directory lists them in.
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits only, so results compare directly with
  // octal literals such as 0600.
  return st.st_mode & 07777;
}

// Exactly what a finished save leaves in the folder; comparing a listing with this set proves no
// temporary or set-aside file remains.
const std::set<std::string> kFiveFiles = {"settings.json", "pending.json", "log.json", "inbox.json",
                                          "outbox.json"};

// Gives every file real content that needs careful escaping: quotes in a path, a tab in a
// checklist item, a newline in a text, multi-byte UTF-8, and a pin with a leading zero that must
// stay a string.
AppState full_state(const fs::path& dir) {
  AppState s;
  s.data_dir = dir;
  s.settings.doc = "/home/u/Notes \"2024\".docx";
  s.settings.pin = "0042";
  s.settings.auto_add = true;
  s.settings.relay_box = "0123456789abcdef0123456789abcdef";
  const Note list{"Shop", "list", "", {{"milk", true}, {"tea\tbags", false}}};
  s.pending = {{"Tue 14 Nov 2023, 22:13", {list, Note{}}, {1, 2}}};
  s.log = {{"Tue 14 Nov, 22:13", 2, "waiting", "2 notes wait - the document is open"}};
  s.inbox = {{1, 1700000000, "Tue 14 Nov, 22:13", "wifi", list, ""},
             {2, 1700000001, "Tue 14 Nov, 22:13", "internet", Note{"", "text", "x\ny", {}}, ""}};
  s.outbox = {{"0011223344556677", 1700000002, Note{"From Claude", "text", "caf\xC3\xA9", {}}, true,
               false}};
  return s;
}

// Loads each file on its own so a failure names the file. It also works on a folder that does not
// exist, where every loader must return its default.
void expect_loads_as(const fs::path& dir, const AppState& want) {
  EXPECT_EQ(load_settings(dir), want.settings);
  EXPECT_EQ(load_list<Batch>(dir, "pending.json"), want.pending);
  EXPECT_EQ(load_list<LogLine>(dir, "log.json"), want.log);
  EXPECT_EQ(load_list<InNote>(dir, "inbox.json"), want.inbox);
  EXPECT_EQ(load_list<OutNote>(dir, "outbox.json"), want.outbox);
}

TEST(DataFiles, FirstSaveMakesAPrivateFolderOfFiveFiles) {
  ScopedTempDir tmp;
  const fs::path dir = tmp.path() / "app" / "com.example";
  AppState state;
  state.data_dir = dir;
  // The folder does not exist yet, so this checks that loading creates nothing and falls back
  // quietly.
  expect_loads_as(dir, state);  // nothing there yet: every fallback

  ASSERT_TRUE(save_state(state).ok());
  EXPECT_EQ(names_in(dir), kFiveFiles);  // no temporary files left
  EXPECT_EQ(mode_of(dir), 0700u);
  // Each data file is private to the owner, whatever the process umask would otherwise give.
  for (const auto& name : kFiveFiles) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  for (const char* name : {"pending.json", "log.json", "inbox.json", "outbox.json"}) {
    EXPECT_EQ(read_text(dir / name), "[]") << name;
  }
  // Even an all-default Settings writes all eight keys, in a fixed order, with two-space
  // indentation and no trailing newline.
  EXPECT_EQ(read_text(dir / "settings.json"),
            "{\n  \"doc\": \"\",\n  \"pin\": \"\",\n  \"autostart\": false,\n  \"linked\": false,\n"
            "  \"auto_add\": false,\n  \"relay_box\": \"\",\n  \"relay_key\": \"\",\n"
            "  \"relay_out\": \"\"\n}");
}

TEST(DataFiles, SavedStateLoadsBack) {
  ScopedTempDir tmp;
  AppState state = full_state(tmp.path());
  ASSERT_TRUE(save_state(state).ok());
  expect_loads_as(tmp.path(), state);

  // A later save replaces every file whole, and older permissive modes do not survive.
  ::chmod((tmp.path() / "inbox.json").c_str(), 0644);
  // A shorter inbox means the new text must fully replace the old one, with no tail of the longer
  // file left behind.
  state.inbox.pop_back();
  state.settings.pin = "9999";
  ASSERT_TRUE(save_state(state).ok());
  expect_loads_as(tmp.path(), state);
  // Back to 0600 after a 0644 chmod, so the save does not keep the permissions of the file it
  // replaces.
  EXPECT_EQ(mode_of(tmp.path() / "inbox.json"), 0600u);
  EXPECT_EQ(names_in(tmp.path()), kFiveFiles);
}

// After every kind of change a save writes each file exactly as a fresh write of the whole state
// would, the inbox large enough to be written in many pieces.
TEST(DataFiles, EveryKindOfChangeWritesWhatAFreshWriteWould) {
  ScopedTempDir tmp;
  AppState state = full_state(tmp.path());
  // About 6000 entries make inbox.json big enough that it is written in many pieces.
  for (std::uint64_t id = 3; id < 6000; ++id) {
    state.inbox.push_back({id, 1700000000 + static_cast<std::int64_t>(id), "Tue 14 Nov, 22:13",
                           "wifi", Note{"Note " + std::to_string(id), "text", "x\ny", {}}, ""});
  }
  Note long_list{"", "list", "", {}};
  // One note with 30000 items gives a single very long entry, inserted later by "a very long
  // checklist arrives".
  for (int i = 0; i < 30000; ++i) long_list.items.push_back({"item " + std::to_string(i), false});

  // The changes apply in order to the same state, so each builds on the ones before. For example,
  // index 3000 names a different note after the two deletions above it.
  const struct {
    const char* change;
    std::function<void(AppState&)> apply;
  } changes[] = {
      {"first save", [](AppState&) {}},
      {"a note arrives",
       [](AppState& s) {
         s.inbox.push_back({9000, 1700009000, "Wed 15 Nov, 08:00", "internet",
                            Note{"New \"one\"", "text", "caf\xC3\xA9\t\x01", {}}, ""});
         s.log.insert(s.log.begin(), {"Wed 15 Nov, 08:00", 1, "inbox", "1 note arrived"});
       }},
      {"a note in the middle deleted", [](AppState& s) { s.inbox.erase(s.inbox.begin() + 2500); }},
      {"the first note deleted", [](AppState& s) { s.inbox.erase(s.inbox.begin()); }},
      {"notes go into the document",
       [](AppState& s) {
         // Changes a hundred entries in the middle of the inbox at once, and empties pending so
         // that file drops to "[]".
         for (std::size_t i = 100; i < 200; ++i) s.inbox[i].added = "Notes.docx - Wed 15 Nov";
         s.pending.clear();
       }},
      {"a text edited shorter", [](AppState& s) { s.inbox[3000].note.text = "y"; }},
      {"a text with a broken character",
       [](AppState& s) {
         // Ill-formed UTF-8, a lone 0xFF and a cut-off two-byte start, must still be written
         // exactly as to_pretty_json renders it.
         s.inbox[3001].note.text =
             "a\xFF"
             "b\xC3";
       }},
      {"a very long checklist arrives",
       [&](AppState& s) {
         // Put at index 10 so that "a line ticked" flips the last of its 30000 items.
         s.inbox.insert(s.inbox.begin() + 10, {9001, 1, "r", "wifi", long_list, ""});
       }},
      {"a line ticked", [](AppState& s) { s.inbox.at(10).note.items.at(29999).done = true; }},
      {"settings changed", [](AppState& s) { s.settings.doc = "/home/u/Other \\ name.odt"; }},
      {"an outbox note posted", [](AppState& s) { s.outbox.front().posted = true; }},
      {"a batch waits",
       [](AppState& s) {
         s.pending.push_back({"w", {Note{}}, {9000}});
       }},
      {"every note deleted", [](AppState& s) { s.inbox.clear(); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    c.apply(state);
    ASSERT_TRUE(save_state(state).ok());
    EXPECT_EQ(read_text(tmp.path() / "settings.json"), to_pretty_json(state.settings));
    EXPECT_EQ(read_text(tmp.path() / "pending.json"), to_pretty_json(state.pending));
    EXPECT_EQ(read_text(tmp.path() / "log.json"), to_pretty_json(state.log));
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing both multi-megabyte texts.
    EXPECT_TRUE(read_text(tmp.path() / "inbox.json") == to_pretty_json(state.inbox));
    EXPECT_EQ(read_text(tmp.path() / "outbox.json"), to_pretty_json(state.outbox));
    // After each kind of change no temporary file is left beside the five.
    EXPECT_EQ(names_in(tmp.path()), kFiveFiles);
  }
}

// Each file is judged alone; the one that does not read is kept aside, not overwritten later.
TEST(DataFiles, AFileThatDoesNotReadFallsBackAloneAndIsSetAside) {
  // Each text fails in a different way: a duplicate key, a leading byte-order mark, a second value
  // after the first, an empty file, a null where a string belongs, a batch with no notes, an
  // object where a list belongs, and ill-formed UTF-8 inside a string.
  const struct {
    const char* file;
    std::string text;
  } cases[] = {
      {"settings.json", R"({"pin":"1234","pin":"5678"})"},
      {"settings.json", "\xEF\xBB\xBF{}"},
      {"settings.json", "{} {}"},
      {"settings.json", ""},
      {"inbox.json", R"([{"id":1,"ts":1,"received":"r","via":null,"note":{}}])"},
      {"pending.json", R"([{"when":"w","ids":[1]}])"},
      {"log.json", R"({"ts":"t","n":1,"status":"inbox","msg":"m"})"},
      {"outbox.json", "[{\"uid\":\"\xC3\x28\",\"ts\":1,\"note\":{}}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    // A fresh folder for each case, so set-aside files from earlier cases cannot match this case's
    // pattern.
    ScopedTempDir tmp;
    AppState saved = full_state(tmp.path());
    ASSERT_TRUE(save_state(saved).ok());
    write_text(tmp.path() / c.file, c.text);

    AppState want = saved;
    const std::string file = c.file;
    // Only the broken file falls back to its default; the other four must still load their saved
    // values.
    if (file == "settings.json") want.settings = Settings{};
    if (file == "pending.json") want.pending.clear();
    if (file == "log.json") want.log.clear();
    if (file == "inbox.json") want.inbox.clear();
    if (file == "outbox.json") want.outbox.clear();
    expect_loads_as(tmp.path(), want);

    std::set<std::string> names = names_in(tmp.path());
    // The broken file is gone under its own name, so it was renamed rather than copied.
    EXPECT_EQ(names.count(file), 0u);
    // Escapes the dots in the file name, then expects ".unreadable-" followed by eight digits, a
    // dash and six digits.
    const std::regex aside(std::regex_replace(file, std::regex("\\."), "\\.") +
                           "\\.unreadable-[0-9]{8}-[0-9]{6}");
    std::string aside_name;
    for (const auto& n : names) {
      if (std::regex_match(n, aside)) aside_name = n;
    }
    ASSERT_FALSE(aside_name.empty());
    // The set-aside copy keeps the broken bytes unchanged, so nothing is lost for later
    // inspection.
    EXPECT_EQ(read_text(tmp.path() / aside_name), c.text);
    // Four good files plus the set-aside one; loading alone does not recreate the missing file.
    EXPECT_EQ(names.size(), 5u);
  }
}

// A save killed at any moment (a crash, a power cut) leaves every file whole: the old text or
// the new one, never a mix or a cut-off file.
TEST(DataFiles, ASaveKilledMidwayLeavesEveryFileWhole) {
  ScopedTempDir tmp;
  AppState old_state = full_state(tmp.path());
  // The new state differs from the old one in every file, so each file shows which save it came
  // from.
  AppState new_state = old_state;
  new_state.settings.pin = "7777";
  new_state.pending.clear();
  new_state.log.front().msg = "later";
  new_state.outbox.clear();
  // Big enough that writing the inbox takes a while.
  for (std::uint64_t id = 3; id < 20000; ++id) {
    new_state.inbox.push_back({id, 1700000000, "Tue 14 Nov, 22:13", "wifi",
                               Note{"title", "text", std::string(100, 'x'), {}}, ""});
  }
  ASSERT_TRUE(save_state(old_state).ok());

  // Kill delays of 0, 2, 4 … 14 ms make the SIGKILL land at different points of the endless save
  // loop.
  for (int round = 0; round < 8; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child alternates the two saves until it is killed and never returns into the test
    // framework.
    if (child == 0) {
      for (;;) {
        (void)save_state(new_state);
        (void)save_state(old_state);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    SCOPED_TRACE(round);
    const Settings settings = load_settings(tmp.path());
    // A torn or mixed write would equal neither state, so each file must match exactly one of
    // them.
    EXPECT_TRUE(settings == old_state.settings || settings == new_state.settings);
    const auto pending = load_list<Batch>(tmp.path(), "pending.json");
    EXPECT_TRUE(pending == old_state.pending || pending == new_state.pending);
    const auto log = load_list<LogLine>(tmp.path(), "log.json");
    EXPECT_TRUE(log == old_state.log || log == new_state.log);
    const auto inbox = load_list<InNote>(tmp.path(), "inbox.json");
    EXPECT_TRUE(inbox == old_state.inbox || inbox == new_state.inbox);
    const auto outbox = load_list<OutNote>(tmp.path(), "outbox.json");
    EXPECT_TRUE(outbox == old_state.outbox || outbox == new_state.outbox);

    // The next start clears the temporary file the kill may have left.
    remove_save_leftovers(tmp.path());
    // Whatever temporary file the kill left is removed, and only the five data files remain.
    EXPECT_EQ(names_in(tmp.path()), kFiveFiles);
  }
}

TEST(DataFiles, SetAsideNeverReplacesAnEarlierOne) {
  ScopedTempDir tmp;
  // The three loads can fall within the same second, so this shows a later set-aside never takes
  // an earlier one's name.
  for (const char* text : {"first", "second", "third"}) {
    write_text(tmp.path() / "log.json", text);
    // Each load sets log.json aside, so the next write_text creates a new log.json and does not
    // overwrite the aside file.
    EXPECT_TRUE(load_list<LogLine>(tmp.path(), "log.json").empty());
  }
  std::set<std::string> kept;
  // After the third load only set-aside files are left, so their texts must be exactly the three
  // written.
  for (const auto& name : names_in(tmp.path())) kept.insert(read_text(tmp.path() / name));
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second", "third"}));
}

TEST(DataFiles, SettingsReadByTheRecordRule) {
  ScopedTempDir tmp;
  // An unknown key, even one holding a nested value, does not make the file unreadable; keys that
  // are missing take their defaults.
  write_text(tmp.path() / "settings.json", R"({"doc":"/d.docx","theme":{"x":[1,2]}})");
  Settings want;
  want.doc = "/d.docx";
  EXPECT_EQ(load_settings(tmp.path()), want);

  // The next save writes all eight fields and drops the unknown one.
  AppState state;
  state.data_dir = tmp.path();
  // Loading then saving shows what a restart does with such a file.
  state.settings = load_settings(tmp.path());
  ASSERT_TRUE(save_state(state).ok());
  const std::string text = read_text(tmp.path() / "settings.json");
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_NE(text.find("\"relay_out\": \"\""), std::string::npos);

  // A list is accepted too. Its values fill doc, pin and autostart in that order, and the leading
  // newline and trailing CRLF are ignored.
  write_text(tmp.path() / "settings.json", "\n[\"/e.odt\", \"12\", true]\r\n");
  want = Settings{};
  want.doc = "/e.odt";
  want.pin = "12";
  want.autostart = true;
  EXPECT_EQ(load_settings(tmp.path()), want);
}

TEST(DataFiles, SaveWritesTheOtherFilesWhenOneCannotBeWritten) {
  ScopedTempDir tmp;
  AppState state = full_state(tmp.path());
  // A folder at outbox.json's place makes only that file fail, so the test can check that the
  // other four are still written.
  fs::create_directory(tmp.path() / "outbox.json");
  const SaveReport saved = save_state(state);

  EXPECT_FALSE(saved.ok());
  EXPECT_FALSE(saved.wrote("outbox.json"));
  for (const char* name : {"settings.json", "pending.json", "log.json", "inbox.json"}) {
    EXPECT_TRUE(saved.wrote(name)) << name;
  }
  // The report gives the file name, the system's error message and the errno value.
  EXPECT_EQ(saved.text(), "Couldn't save outbox.json: Is a directory (os error 21)");

  // outbox.json is still the folder, and no temporary file was left for it.
  EXPECT_EQ(names_in(tmp.path()), kFiveFiles);  // no stray temporary file
  EXPECT_TRUE(fs::is_directory(tmp.path() / "outbox.json"));
  EXPECT_EQ(load_settings(tmp.path()), state.settings);
  EXPECT_EQ(load_list<Batch>(tmp.path(), "pending.json"), state.pending);
  EXPECT_EQ(load_list<LogLine>(tmp.path(), "log.json"), state.log);
  EXPECT_EQ(load_list<InNote>(tmp.path(), "inbox.json"), state.inbox);
}

// A save through a file system that fails chosen calls: the report names each file that failed
// and why, that file keeps its old content whole, the others take the new one, no temporary
// file stays, the diagnostic log has the reason, and the next save tries every file again.
TEST(DataFiles, AFailedWriteIsReportedAndLeavesTheOldFileWhole) {
  using bw_test::FailingCall;
  // One injected failure: which file-system call fails, for which data file, and with which errno.
  struct Fault {
    FailingCall call;
    std::string file;
    int error;
  };
  struct Case {
    std::string label;
    std::vector<Fault> faults;
    std::vector<std::string> failed;  // in save order
    std::string text;
  };
  // The shared text for ENOSPC. In "several reasons" the two files that fail with it are joined by
  // "and", and the outbox's different reason follows after "; ".
  const std::string full = "No space left on device (os error 28)";
  const std::vector<Case> cases = {
      {"full disk",
       {{FailingCall::write, "inbox.json", ENOSPC}},
       {"inbox.json"},
       "Couldn't save inbox.json: " + full},
      {"no room for the temporary file",
       {{FailingCall::create, "log.json", ENOSPC}},
       {"log.json"},
       "Couldn't save log.json: " + full},
      {"sync",
       {{FailingCall::sync, "pending.json", EIO}},
       {"pending.json"},
       "Couldn't save pending.json: Input/output error (os error 5)"},
      {"rename",
       {{FailingCall::rename, "settings.json", EACCES}},
       {"settings.json"},
       "Couldn't save settings.json: Permission denied (os error 13)"},
      {"several reasons",
       {{FailingCall::write, "inbox.json", ENOSPC},
        {FailingCall::rename, "outbox.json", EACCES},
        {FailingCall::write, "pending.json", ENOSPC}},
       {"pending.json", "inbox.json", "outbox.json"},
       "Couldn't save pending.json and inbox.json: " + full +
           "; outbox.json: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir tmp;
    // Diagnostic log lines written during this case are read back through diag.
    bw_test::DiagLogFolder diag(tmp.path() / "app");
    const fs::path dir = tmp.path() / "data";
    AppState state = full_state(dir);
    // The first save uses the real file system, and before records what each file then holds.
    ASSERT_TRUE(save_state(state).ok());
    std::map<std::string, std::string> before;
    for (const auto& name : kFiveFiles) before[name] = read_text(dir / name);

    auto files = std::make_shared<bw_test::FailingFileSystem>();
    for (const Fault& f : c.faults) files->fail(f.call, f.file, f.error);
    // Only saves after this line go through the failing file system.
    state.file_system = files;
    state.settings.pin = "7777";
    state.pending.push_back({"Wed 15 Nov 2023, 08:00", {Note{}}, {3}});
    state.log.insert(state.log.begin(), {"Wed 15 Nov, 08:00", 1, "inbox", "new"});
    // Large enough to be written in several pieces, the first of which goes in.
    for (std::uint64_t id = 3; id < 3000; ++id) {
      state.inbox.push_back({id, 1700000000, "Wed 15 Nov, 08:00", "wifi", Note{}, ""});
    }
    // Emptying the outbox changes its text, so a failed outbox write is seen to keep the old,
    // longer content.
    state.outbox.clear();
    const SaveReport saved = save_state(state);

    std::vector<std::string> failed;
    for (const FileFailure& failure : saved.failures()) failed.push_back(failure.file);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(saved.text(), c.text);
    EXPECT_EQ(names_in(dir), kFiveFiles);
    const std::map<std::string, std::string> now_wanted = {
        {"settings.json", to_pretty_json(state.settings)},
        {"pending.json", to_pretty_json(state.pending)},
        {"log.json", to_pretty_json(state.log)},
        {"inbox.json", to_pretty_json(state.inbox)},
        {"outbox.json", to_pretty_json(state.outbox)}};
    for (const auto& name : kFiveFiles) {
      // A file missing from the report must hold the new text, and a reported one its earlier
      // text, byte for byte.
      const bool failed_here = !saved.wrote(name);
      EXPECT_EQ(read_text(dir / name), failed_here ? before[name] : now_wanted.at(name)) << name;
    }
    // A failed save writes one diagnostic line naming the folder, prefixed "!!! ", with the report
    // text.
    EXPECT_EQ(diag.lines_with(dir.string()).size(), 1u);
    EXPECT_EQ(diag.lines_with("!!! " + c.text + " - data folder " + dir.string()).size(), 1u);

    // With the faults cleared, the next save must try every file again, including those that
    // failed before.
    files->heal();
    ASSERT_TRUE(save_state(state).ok());
    // The save that went through says so on top of the log list, and the log list is saved.
    ASSERT_FALSE(state.log.empty());
    // save_state itself puts kSavedAgain on top of state.log, which is why log.json is compared
    // with the state's log after the save.
    EXPECT_EQ(state.log[0].msg, kSavedAgain);
    for (const auto& name : kFiveFiles) {
      EXPECT_EQ(read_text(dir / name),
                name == "log.json" ? to_pretty_json(state.log) : now_wanted.at(name));
    }
    // Still one line: a save that goes through adds nothing to the diagnostic log.
    EXPECT_EQ(diag.lines_with(dir.string()).size(), 1u);  // a save that went through: no line
  }
}

// What start-up does with the data folder: every file loaded, then one save.
void start_up(const fs::path& dir) {
  // Loads every file before the save, so any setting-aside happens before anything is written.
  AppState state;
  state.data_dir = dir;
  state.settings = load_settings(dir);
  state.pending = load_list<Batch>(dir, "pending.json");
  state.log = load_list<LogLine>(dir, "log.json");
  state.inbox = load_list<InNote>(dir, "inbox.json");
  state.outbox = load_list<OutNote>(dir, "outbox.json");
  (void)save_state(state);
}

// Start-up in a child process, so that one that blocks fails the test instead of hanging it.
// True when it ended by itself within `limit`.
bool start_up_ends(const fs::path& dir, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The child runs start-up and leaves through _exit, so no test-framework teardown or destructor
  // runs in it.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    start_up(dir);
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls every 10 ms without blocking. Past the deadline the child is killed with SIGKILL and
  // reaped, so no zombie remains.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return false;
    }
    ::usleep(10000);
  }
  // Only a normal exit with status 0 counts; a crash shows up as a signal and fails.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t kind_of(const fs::path& path) {
  struct stat st {};
  // lstat reports a link as S_IFLNK rather than its target's kind; a path that cannot be examined
  // gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// A data file that is not a regular file never holds start-up up: it is set aside as it is (the
// FIFO still a FIFO, the folder with what it holds, the link still pointing where it did), never
// opened, and the save puts a regular file in its place. A link to a regular file is read through.
TEST(DataFiles, AnythingButARegularFileIsSetAsideWithoutWaiting) {
  ScopedTempDir elsewhere;
  // A second folder with different settings, for the link-to-a-file case, plus a FIFO there for
  // the link-to-a-FIFO case.
  AppState other = full_state(elsewhere.path());
  other.settings.pin = "5555";
  other.settings.doc = "/elsewhere/Other.odt";
  ASSERT_TRUE(save_state(other).ok());
  const std::string other_settings = read_text(elsewhere.path() / "settings.json");
  ::mkfifo((elsewhere.path() / "fifo").c_str(), 0600);

  const struct {
    const char* label;
    const char* file;
    std::function<bool(const fs::path&)> make;  // false: this machine cannot make it
    mode_t aside_kind;                          // 0: read through, nothing set aside
  } cases[] = {
      {"FIFO", "settings.json", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       S_IFIFO},
      {"FIFO", "inbox.json", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       S_IFIFO},
      {"folder", "settings.json",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_text(p / "kept", "mine");
         return true;
       },
       S_IFDIR},
      {"character device", "outbox.json",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       S_IFCHR},
      {"link to a device", "pending.json",
       [](const fs::path& p) {
         // Reading /dev/zero never reaches end of file, so opening and reading this link would
         // keep start-up running.
         fs::create_symlink("/dev/zero", p);
         return true;
       },
       S_IFLNK},
      {"link to a FIFO", "log.json",
       [&](const fs::path& p) {
         // A FIFO with no writer blocks whoever opens it for reading, so following this link would
         // hang start-up.
         fs::create_symlink(elsewhere.path() / "fifo", p);
         return true;
       },
       S_IFLNK},
      {"link to nothing", "log.json",
       [](const fs::path& p) {
         // A link whose target does not exist.
         fs::create_symlink(p.parent_path() / "gone", p);
         return true;
       },
       S_IFLNK},
      {"unreadable", "pending.json",
       [](const fs::path& p) {
         // Mode 0 stops reads for a normal user, and the content is not JSON either way.
         write_text(p, "\xFF not json");
         ::chmod(p.c_str(), 0);
         return true;
       },
       S_IFREG},
      {"link to a regular file", "settings.json",
       [&](const fs::path& p) {
         // A link to a regular file is followed, so settings come from the other folder.
         fs::create_symlink(elsewhere.path() / "settings.json", p);
         return true;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " as " + c.file);
    ScopedTempDir tmp;
    AppState saved = full_state(tmp.path());
    ASSERT_TRUE(save_state(saved).ok());
    const fs::path path = tmp.path() / c.file;
    // Removes the saved file so the case can put its own kind of entry there.
    fs::remove(path);
    if (!c.make(path)) {
      std::printf("skipped %s: cannot be made here\n", c.label);
      continue;
    }
    // The link target is read before start-up so the set-aside link can be shown to point to the
    // same place.
    const fs::path link_target = kind_of(path) == S_IFLNK ? fs::read_symlink(path) : fs::path();

    // A blocked start-up is killed after the 30 s limit and fails here instead of hanging the run.
    ASSERT_TRUE(start_up_ends(tmp.path())) << "start-up blocked or failed";

    // The save wrote a regular file in the old place.
    EXPECT_EQ(kind_of(path), static_cast<mode_t>(S_IFREG));
    AppState want = saved;
    const std::string file = c.file;
    if (c.aside_kind == 0) {
      // Settings come through the link from the other folder, so they are not defaults.
      want.settings = other.settings;  // read through the link
    } else if (file == "settings.json") {
      want.settings = Settings{};
    } else if (file == "pending.json") {
      want.pending.clear();
    } else if (file == "log.json") {
      want.log.clear();
    } else if (file == "inbox.json") {
      want.inbox.clear();
    } else if (file == "outbox.json") {
      want.outbox.clear();
    }
    expect_loads_as(tmp.path(), want);

    // What was there is kept as it was, under the set-aside name.
    const std::regex aside(std::regex_replace(file, std::regex("\\."), "\\.") +
                           "\\.unreadable-[0-9]{8}-[0-9]{6}");
    std::vector<std::string> asides;
    for (const auto& n : names_in(tmp.path())) {
      if (std::regex_match(n, aside)) asides.push_back(n);
    }
    if (c.aside_kind == 0) {
      EXPECT_TRUE(asides.empty());
      EXPECT_EQ(names_in(tmp.path()), kFiveFiles);
    } else {
      ASSERT_EQ(asides.size(), 1u);
      // The five data files plus the one entry set aside.
      EXPECT_EQ(names_in(tmp.path()).size(), 6u);
      const fs::path kept = tmp.path() / asides[0];
      EXPECT_EQ(kind_of(kept), c.aside_kind);
      if (c.aside_kind == S_IFDIR) {
        EXPECT_EQ(read_text(kept / "kept"), "mine");
      } else if (c.aside_kind == S_IFLNK) {
        EXPECT_EQ(fs::read_symlink(kept), link_target);
      } else if (c.aside_kind == S_IFREG) {
        ::chmod(kept.c_str(), 0600);
        EXPECT_EQ(read_text(kept), "\xFF not json");
      }
    }
  }
  // What links pointed to is untouched.
  EXPECT_EQ(read_text(elsewhere.path() / "settings.json"), other_settings);
  EXPECT_EQ(kind_of(elsewhere.path() / "fifo"), static_cast<mode_t>(S_IFIFO));
}

// Temporary files of saves cut short by a crash go at the next start; files that only look
// like them stay.
TEST(DataFiles, LeftoversOfCutSavesAreRemovedAndNothingElse) {
  ScopedTempDir tmp;
  AppState state = full_state(tmp.path());
  ASSERT_TRUE(save_state(state).ok());
  // Each name is a dot, a data file name, a dot and six letters or digits, as a cut save leaves
  // it.
  const std::set<std::string> leftovers = {".inbox.json.a1B2c3", ".settings.json.XyZ789",
                                           ".pending.json.000000", ".log.json.zzzzzz",
                                           ".outbox.json.Q9q9Q9"};
  for (const auto& name : leftovers) write_text(tmp.path() / name, "[{\"cut\":");
  // Each look-alike differs in one respect: a suffix that is too long, too short or
  // non-alphanumeric, no leading dot, an unknown or differently cased base name, an extra
  // extension, a doubled dot, a missing separator, or a set-aside name.
  const std::set<std::string> look_alikes = {".inbox.json.bak",
                                             ".inbox.json.a1B2c34",
                                             ".inbox.json.a1B2c",
                                             ".inbox.json.a1B2c-",
                                             "inbox.json.a1B2c3",
                                             ".notes.json.a1B2c3",
                                             ".Inbox.json.a1B2c3",
                                             ".inbox.json.a1B2c3.docx",
                                             "..inbox.json.a1B2c3",
                                             ".inbox.jsonXa1B2c3",
                                             "inbox.json.unreadable-20260101-000000",
                                             ".inbox.json.unreadable-20260101-000000",
                                             "notes.txt"};
  for (const auto& name : look_alikes) write_text(tmp.path() / name, "mine");
  // Our naming, but not what a save makes: a folder and a link (whose target stays too).
  fs::create_directory(tmp.path() / ".log.json.Dir123");
  write_text(tmp.path() / ".log.json.Dir123" / "inside", "mine");
  fs::create_symlink(tmp.path() / "notes.txt", tmp.path() / ".pending.json.Lnk123");

  remove_save_leftovers(tmp.path());

  std::set<std::string> want = kFiveFiles;
  want.insert(look_alikes.begin(), look_alikes.end());
  want.insert({".log.json.Dir123", ".pending.json.Lnk123"});
  EXPECT_EQ(names_in(tmp.path()), want);
  for (const auto& name : look_alikes) EXPECT_EQ(read_text(tmp.path() / name), "mine") << name;
  EXPECT_EQ(read_text(tmp.path() / ".log.json.Dir123" / "inside"), "mine");
  // Removing leftovers does not touch the five data files.
  expect_loads_as(tmp.path(), state);

  remove_save_leftovers(tmp.path() / "missing");  // no folder: nothing happens
}

TEST(DataFiles, SaveIntoAFolderThatCannotBeMadeChangesNothing) {
  ScopedTempDir tmp;
  // A regular file where a folder is needed, so creating "blocker/data" fails with ENOTDIR.
  write_text(tmp.path() / "blocker", "x");
  AppState state = full_state(tmp.path() / "blocker" / "data");
  const SaveReport saved = save_state(state);  // must not throw or crash
  // All five files fail for the same reason, listed with commas and a final "and" under one error
  // text.
  EXPECT_EQ(saved.text(),
            "Couldn't save settings.json, pending.json, log.json, inbox.json and outbox.json: "
            "Not a directory (os error 20)");
  // The file that blocks the folder is left as it was.
  EXPECT_EQ(read_text(tmp.path() / "blocker"), "x");
}

}  // namespace
}  // namespace bw
