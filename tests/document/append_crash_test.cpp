// Appends that stop half way, by a crash or a disk that takes nothing more: after a restart every
// note is in the document exactly once, and the data files say so.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/data_files.h"
#include "document/append.h"
#include "document/append_record.h"
#include "document/doc_paths.h"
#include "document/new_doc.h"
#include "document/zip_fixture.h"
#include "document/zip_package.h"
#include "support/failing_file_system.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Exit codes the forked child uses to tell the parent how it ended: stopped at the crash point,
// append returned success, or append returned an error.
constexpr int kCrashed = 71;
constexpr int kFinished = 72;
constexpr int kFailed = 73;

// Ends the process as a kill would, at its n-th call: nothing after that reaches the disk, and
// nothing in memory survives.
class CrashingFileSystem final : public FileSystem {
 public:
  // crash_at counts disk calls from zero: 0 ends the process at the first call, 1 at the second,
  // and so on.
  explicit CrashingFileSystem(int crash_at) : crash_at_(crash_at) {}

  void step() {
    // The call whose index equals crash_at_ exits before it reaches the disk, so every earlier
    // call is done and this one is not; _exit skips destructors and stdio flushing, so nothing
    // held in memory gets out.
    if (calls_++ == crash_at_) ::_exit(kCrashed);
  }
  // Each override counts a step first and then forwards to the real file system.
  int create_temporary(std::string& path, int& fd) override {
    step();
    return os_->create_temporary(path, fd);
  }
  int write(int fd, std::string_view bytes) override {
    step();
    return os_->write(fd, bytes);
  }
  int sync(int fd) override {
    step();
    return os_->sync(fd);
  }
  int close(int fd) override {
    step();
    return os_->close(fd);
  }
  int rename(const std::string& from, const std::string& to) override {
    step();
    return os_->rename(from, to);
  }
  int remove(const std::string& path) override {
    step();
    return os_->remove(path);
  }

 private:
  // The real file system that does the work of every call that is allowed through.
  std::shared_ptr<FileSystem> os_ = os_file_system();
  int crash_at_;
  int calls_ = 0;
};

// The title searched for in the document; ids 1 to 6 give strings none of which contains another,
// so occurrences counts each note on its own.
std::string title_of(std::uint64_t id) {
  return "title " + std::to_string(id);
}

// Six inbox notes in three waiting batches, as a catch-up finds them.
AppState waiting_state(const fs::path& data_dir, const fs::path& document) {
  AppState state;
  state.data_dir = data_dir;
  state.settings.doc = document.string();
  for (std::uint64_t id = 1; id <= 6; ++id) {
    InNote entry;
    entry.id = id;
    entry.ts = 1;
    entry.received = "Mon 1 Jan, 10:00";
    entry.via = "wifi";
    entry.note = Note{title_of(id), "text", "body " + std::to_string(id), {}};
    state.inbox.push_back(entry);
  }
  // Batch k holds notes first and first+1 (inbox indexes first-1 and first), giving batches {1,2},
  // {3,4} and {5,6}; the minute tells them apart: 10:01, 10:03, 10:05.
  for (std::uint64_t first : {1, 3, 5}) {
    state.pending.push_back(Batch{"Mon 1 Jan 2024, 10:0" + std::to_string(first),
                                  {state.inbox[first - 1].note, state.inbox[first].note},
                                  {first, first + 1}});
  }
  return state;
}

// What start-up reads back from the data folder, once it has cleared what a crash left.
AppState restarted(const fs::path& data_dir) {
  // Leftovers are cleared before anything is loaded, so the loads below read only files from saves
  // that completed.
  remove_save_leftovers(data_dir);
  remove_append_record_leftovers(data_dir);
  AppState state;
  state.data_dir = data_dir;
  state.settings = load_settings(data_dir);
  state.pending = load_list<Batch>(data_dir, "pending.json");
  state.log = load_list<LogLine>(data_dir, "log.json");
  state.inbox = load_list<InNote>(data_dir, "inbox.json");
  state.outbox = load_list<OutNote>(data_dir, "outbox.json");
  return state;
}

std::string text_part(const fs::path& document) {
  // Word packages keep their body in word/document.xml and the other kind in content.xml; the
  // extension picks which one.
  const bool word = document.extension() == ".docx";
  Result<std::string> text = read_zip_entry(document, word ? "word/document.xml" : "content.xml");
  EXPECT_TRUE(text.ok()) << text.error();
  // On a read failure a non-fatal failure is recorded and an empty text is returned, so the
  // caller's counts come out as zero.
  return text.ok() ? *text : std::string();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // The search restarts one byte after each hit, so overlapping matches are counted too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Every note once in the document, marked in inbox.json, no batch waiting in pending.json, and
// nothing of the append left lying around.
void expect_all_in_once(const fs::path& data_dir, const fs::path& document,
                        const std::string& where) {
  const std::string text = text_part(document);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    EXPECT_EQ(occurrences(text, title_of(id)), 1u) << where << ": note " << id;
  }
  EXPECT_TRUE(load_list<Batch>(data_dir, "pending.json").empty()) << where;
  const std::vector<InNote> inbox = load_list<InNote>(data_dir, "inbox.json");
  ASSERT_EQ(inbox.size(), 6u) << where;
  for (const InNote& entry : inbox) {
    // The mark must begin with the document's file name and " - ", as in "Notes.odt - Mon 1 Jan,
    // 10:00".
    EXPECT_TRUE(entry.added.starts_with(document.filename().string() + " - "))
        << where << ": note " << entry.id << " marked \"" << entry.added << "\"";
  }
  // Once everything has gone in, neither the append record nor the temporary package beside the
  // document may remain.
  EXPECT_FALSE(fs::exists(data_dir / kAppendRecordFile)) << where;
  EXPECT_FALSE(fs::exists(temporary_path(document))) << where;
  // No dot-named file may be left in the data folder.
  for (const fs::directory_entry& file : fs::directory_iterator(data_dir)) {
    EXPECT_FALSE(file.path().filename().string().starts_with(".")) << where << ": " << file.path();
  }
}

class AppendCrashTest : public ::testing::Test {
 protected:
  // A fresh document and a data folder holding the waiting state, saved.
  void start_case(const std::string& name, const std::string& document_name,
                  const std::string& document_folder = "") {
    // Each case gets its own folder, so cases never share files; document_folder puts the document
    // one level down so a case can move that folder away.
    const fs::path folder = dir.path() / name;
    data_dir = folder / "data";
    document = folder / document_folder / document_name;
    fs::create_directories(data_dir);
    fs::create_directories(document.parent_path());
    ASSERT_TRUE(write_new_document(document, false).ok());
    state = waiting_state(data_dir, document);
    ASSERT_TRUE(save_state(state).ok());
  }

  TempDir dir;
  fs::path data_dir;
  fs::path document;
  AppState state;
};

// Replaces the document as the program does, with a crash point on either side of the rename.
ReplaceDocument crashing_replace(CrashingFileSystem& files) {
  // Counts a step before and after the rename, so one crash_at stops with the old document in
  // place and the next with the new one, with no other call in between. It keeps files by
  // reference, so the returned function must not outlive it.
  return [&files](const fs::path& temporary, const fs::path& target) -> Status {
    files.step();
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("rename failed");
    files.step();
    return Status::success();
  };
}

TEST_F(AppendCrashTest, ACrashAtAnyStepOfACatchUpLeavesEveryNoteInOnceAfterARestart) {
  for (const std::string document_name : {"Phone notes.docx", "Phone notes.odt"}) {
    // Every call to the disk in turn is the moment of the crash, until a run gets through.
    bool finished = false;
    // crash_at rises from 0 until a run finishes without reaching its crash point; the bound of
    // 1000 only ends a run that never finishes, and the check after the loop then reports it.
    for (int crash_at = 0; !finished && crash_at < 1000; ++crash_at) {
      const std::string where = document_name + ", crash at call " + std::to_string(crash_at);
      start_case(document_name + " " + std::to_string(crash_at), document_name);
      // The append runs in a child, so _exit at the crash point ends only the child; the parent
      // then plays the restart on the files it left behind.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto files = std::make_shared<CrashingFileSystem>(crash_at);
        // Only the child's copy of state gets the crashing file system; the parent's later loads
        // use their own state.
        state.file_system = files;
        const Status appended = append_to_document(state, crashing_replace(*files));
        ::_exit(appended.ok() ? kFinished : kFailed);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << where;
      // kFailed means the append returned an error without a crash, which no case here should do.
      ASSERT_NE(WEXITSTATUS(status), kFailed) << where;
      // kFinished appears once crash_at is past the last disk call; that run is still checked
      // before the loop stops.
      finished = WEXITSTATUS(status) == kFinished;

      AppState again = restarted(data_dir);
      // After the restart the record is settled first and then the remaining batches are appended;
      // whatever point the crash hit, the result must be every note exactly once.
      const Status settled = settle_append_record(again);
      ASSERT_TRUE(settled.ok()) << where << ": " << settled.error();
      const Status appended = append_to_document(again);
      ASSERT_TRUE(appended.ok()) << where << ": " << appended.error();
      expect_all_in_once(data_dir, document, where);
    }
    // Both document types must reach a run in which no crash point was hit.
    EXPECT_TRUE(finished) << document_name;
  }
}

// The error text an ENOSPC failure gives, in the same "(os error N)" form as the other reasons in
// the cases below.
const std::string kFull = "No space left on device (os error 28)";

TEST_F(AppendCrashTest, ABatchWhoseRecordCannotBeSavedWaitsAndTheDocumentStaysAsItWas) {
  struct Case {
    bw_test::FailingCall call;
    int error;
    std::string reason;
  };
  // Each case fails a different stage of saving the record: creating, writing, syncing or renaming
  // it.
  const std::vector<Case> cases = {
      {bw_test::FailingCall::create, ENOSPC, kFull},
      {bw_test::FailingCall::write, ENOSPC, kFull},
      {bw_test::FailingCall::sync, EIO, "Input/output error (os error 5)"},
      {bw_test::FailingCall::rename, EROFS, "Read-only file system (os error 30)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string where = "case " + std::to_string(n);
    start_case("full" + std::to_string(n++), "Phone notes.docx");
    const std::string before = read_file(document);
    const AppState saved = state;
    auto files = std::make_shared<bw_test::FailingFileSystem>();
    // Only calls on the record file fail, so the error can only come from saving the record.
    files->fail(c.call, kAppendRecordFile, c.error);
    state.file_system = files;

    const Status appended = append_to_document(state);
    EXPECT_EQ(appended.error(), "Couldn't add to Phone notes.docx: Couldn't save append.json: " +
                                    c.reason + " - the notes are waiting on the PC")
        << where;
    // A record that cannot be saved must leave the document bytes, the queue and the inbox
    // unchanged, with no temporary package and no record.
    EXPECT_EQ(read_file(document), before) << where;
    EXPECT_EQ(state.pending, saved.pending) << where;
    EXPECT_EQ(state.inbox, saved.inbox) << where;
    EXPECT_FALSE(fs::exists(temporary_path(document))) << where;
    EXPECT_FALSE(fs::exists(data_dir / kAppendRecordFile)) << where;

    // Room again: every batch goes in once.
    files->heal();
    ASSERT_TRUE(append_to_document(state).ok()) << where;
    expect_all_in_once(data_dir, document, where);
  }
}

TEST_F(AppendCrashTest, AFailedSaveAfterAReplacementKeepsItsRecordAndHoldsBackTheNextBatch) {
  struct Case {
    std::string file;
    bool restart;  // else the disk has room again and the same state goes on
  };
  const std::vector<Case> cases = {
      {"pending.json", false}, {"inbox.json", false}, {"pending.json", true}, {"inbox.json", true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string where = c.file + (c.restart ? ", restarted" : ", healed");
    start_case("save" + std::to_string(n++), "Phone notes.odt");
    auto files = std::make_shared<bw_test::FailingFileSystem>();
    // Only the rename that completes the save of c.file fails, so the document has been replaced
    // but that data file does not yet say so.
    files->fail(bw_test::FailingCall::rename, c.file, ENOSPC);
    state.file_system = files;

    // Runs at once, so first_written holds the body as the first failed append left it.
    const std::string first_written = [&] {
      const Status appended = append_to_document(state);
      EXPECT_EQ(appended.error(), "Couldn't add to Phone notes.odt: Couldn't save " + c.file +
                                      ": " + kFull + " - the notes are waiting on the PC")
          << where;
      return text_part(document);
    }();
    // Only the first batch (notes 1 and 2) went in; note 3 from batch two is absent, and two
    // batches still wait.
    EXPECT_EQ(occurrences(first_written, title_of(1)), 1u) << where;
    EXPECT_EQ(occurrences(first_written, title_of(3)), 0u) << where;
    EXPECT_EQ(state.pending.size(), 2u) << where;
    // The record stays because the save that would settle it failed.
    EXPECT_TRUE(fs::exists(data_dir / kAppendRecordFile)) << where;

    // While the record cannot be settled nothing else goes in.
    const Status held = append_to_document(state);
    EXPECT_FALSE(held.ok()) << where;
    EXPECT_EQ(text_part(document), first_written) << where;

    // Either a restart reloads from disk and settles the record, or the disk recovers and the same
    // state goes on; in both cases the next append must finish the record and the remaining
    // batches.
    if (c.restart) {
      state = restarted(data_dir);
      ASSERT_TRUE(settle_append_record(state).ok()) << where;
    } else {
      files->heal();
    }
    const Status appended = append_to_document(state);
    ASSERT_TRUE(appended.ok()) << where << ": " << appended.error();
    expect_all_in_once(data_dir, document, where);
  }
}

struct CasePaths {
  fs::path data_dir;
  fs::path document;
};

// The same package with `name` holding `data`, added last in place of any entry of that name.
void repackage(const fs::path& document, const std::string& name, const std::string& data) {
  // Writes a copy beside the document, copying every other entry's raw compressed bytes and the
  // archive comment and adding `name` deflated at the end, then renames the copy over the
  // document.
  const fs::path edited = document.string() + ".edited";
  {
    auto reader = ZipReader::open(document);
    ASSERT_TRUE(reader.ok()) << reader.error();
    UniqueFd out(::open(edited.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.valid());
    ZipWriter writer(out.get());
    for (const ZipEntry& entry : reader->entries()) {
      if (entry.name != name) ASSERT_TRUE(writer.copy_raw(*reader, entry).ok());
    }
    ASSERT_TRUE(writer.add(name, data, kZipDeflated).ok());
    ASSERT_TRUE(writer.finish(reader->comment()).ok());
  }
  fs::rename(edited, document);
}

// The same package with one more entry: the document changed, its body did not.
void edit_elsewhere(const fs::path& document) {
  repackage(document, "edited.txt", "the user was here");
}

// Opened and saved in an office program: the body's text as it was, in markup of its own.
void saved_by_an_office_program(const fs::path& document) {
  // Adds an attribute to every run and an empty paragraph before the last section properties, so
  // the markup changes while the visible text stays the same.
  std::string text =
      std::regex_replace(text_part(document), std::regex("<w:r>"), "<w:r w:rsidR=\"00AB12CD\">");
  text.insert(text.rfind("<w:sectPr"), "<w:p w:rsidR=\"00AB12CD\"/>");
  repackage(document, "word/document.xml", text);
}

void damage_record(const fs::path& data_dir, const std::string& how) {
  const fs::path record = data_dir / kAppendRecordFile;
  const std::string text = read_file(record);
  if (how == "folder") {
    fs::remove(record);
    fs::create_directory(record);
    return;
  }
  // "half" keeps the first half of the bytes (a 200-byte record becomes 100), "empty" leaves no
  // bytes, and any other value writes "{]", which is not JSON.
  write_file(record, how == "half" ? text.substr(0, text.size() / 2) : how == "empty" ? "" : "{]");
}

// The batches of the waiting state whose notes are in the document, each once; none twice.
int batches_in(const fs::path& document, const std::string& where) {
  const std::string text = text_part(document);
  int in = 0;
  for (std::uint64_t id = 1; id <= 6; ++id) {
    const std::size_t seen = occurrences(text, title_of(id));
    EXPECT_LE(seen, 1u) << where << ": note " << id;
    // A batch counts as in when its first note (odd id 1, 3 or 5) is present; for example, titles
    // 1 and 3 present and 5 absent give 2.
    if (id % 2 == 1 && seen == 1) ++in;
  }
  return in;
}

// pending.json and inbox.json tell the same as the document: every batch in it is marked and
// gone from the queue, every other one waits unmarked.
void expect_files_tell_the_document(const fs::path& data_dir, const fs::path& document,
                                    const std::string& where) {
  const int in = batches_in(document, where);
  const std::vector<Batch> pending = load_list<Batch>(data_dir, "pending.json");
  // With `in` batches done, 3 - in batches wait, the i-th starting at note 2*(in+i)+1; in = 2
  // leaves one batch starting at note 5.
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(3 - in)) << where;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].ids.front(), static_cast<std::uint64_t>(2 * (in + i) + 1)) << where;
  }
  for (const InNote& entry : load_list<InNote>(data_dir, "inbox.json")) {
    // Notes 1 to 2*in carry a mark and later ones none; in = 2 marks notes 1 to 4.
    EXPECT_EQ(!entry.added.empty(), entry.id <= static_cast<std::uint64_t>(2 * in))
        << where << ": note " << entry.id;
  }
}

TEST_F(AppendCrashTest, WhateverHappensMidCatchUpEveryBatchGoesInOnceAndNoneIsCountedUnseen) {
  enum class Moment { before_rename, after_rename };
  enum class Event { kill, lock_appears, stop_requested };
  using Step = std::function<void(const CasePaths&)>;
  const Step nothing = [](const CasePaths&) {};
  struct Case {
    std::string label;
    Event event;
    Moment moment;             // of the second batch's rename
    Step at_restart;           // what the user or the system did meanwhile
    std::string settle_fails;  // how the settle at that restart fails; empty when it succeeds
    Step later;                // before the next start
  };
  auto folder_away = [](const CasePaths& t) {
    // Moves the document's own folder to a sibling named "away", so the document cannot be opened
    // until folder_back returns it.
    fs::rename(t.document.parent_path(), t.document.parent_path().parent_path() / "away");
  };
  auto folder_back = [](const CasePaths& t) {
    fs::rename(t.document.parent_path().parent_path() / "away", t.document.parent_path());
  };
  auto damaged = [](std::string how) {
    return [how](const CasePaths& t) { damage_record(t.data_dir, how); };
  };
  auto edited_and_temporary_deleted = [](const CasePaths& t) {
    edit_elsewhere(t.document);
    fs::remove(temporary_path(t.document));
  };
  auto saved_and_temporary_deleted = [](const CasePaths& t) {
    saved_by_an_office_program(t.document);
    fs::remove(temporary_path(t.document));
  };
  // Leaves a temporary package cut short, as a kill during the writing of the new package would.
  auto partial_temporary = [](const CasePaths& t) {
    write_file(temporary_path(t.document), "PK\x03\x04 cut short by the kill");
  };
  auto unlock = [](const CasePaths& t) {
    // Removes the lock file that the lock_appears event writes beside the document.
    fs::remove(t.document.parent_path() / (".~lock." + t.document.filename().string() + "#"));
  };
  // The settle error expected while the document's folder has been moved away.
  const std::string out_of_reach =
      "can't open the document: No such file or directory (os error 2)";
  const std::vector<Case> cases = {
      {"folder gone, killed before the rename", Event::kill, Moment::before_rename, folder_away,
       out_of_reach, folder_back},
      {"folder gone, killed after the rename", Event::kill, Moment::after_rename, folder_away,
       out_of_reach, folder_back},
      {"edited and temporary deleted, killed before the rename", Event::kill, Moment::before_rename,
       edited_and_temporary_deleted, "", nothing},
      {"edited and temporary deleted, killed after the rename", Event::kill, Moment::after_rename,
       edited_and_temporary_deleted, "", nothing},
      {"record cut to half, killed after the rename", Event::kill, Moment::after_rename,
       damaged("half"), "", nothing},
      {"record emptied, killed after the rename", Event::kill, Moment::after_rename,
       damaged("empty"), "", nothing},
      {"record not JSON, killed before the rename", Event::kill, Moment::before_rename,
       damaged("not JSON"), "", nothing},
      {"record not JSON, killed after the rename", Event::kill, Moment::after_rename,
       damaged("not JSON"), "", nothing},
      {"a folder in the record's place, killed after the rename", Event::kill, Moment::after_rename,
       damaged("folder"), "",
       [](const CasePaths& t) { fs::remove(t.data_dir / kAppendRecordFile); }},
      {"saved in an office program, record cut to half, killed after the rename", Event::kill,
       Moment::after_rename,
       [](const CasePaths& t) {
         saved_by_an_office_program(t.document);
         damage_record(t.data_dir, "half");
       },
       "", nothing},
      {"saved in an office program and temporary deleted, killed before the rename", Event::kill,
       Moment::before_rename, saved_and_temporary_deleted, "", nothing},
      {"saved in an office program and temporary deleted, killed after the rename", Event::kill,
       Moment::after_rename, saved_and_temporary_deleted, "", nothing},
      {"killed while the new package was written", Event::kill, Moment::before_rename,
       [=](const CasePaths& t) {
         fs::remove(t.data_dir / kAppendRecordFile);
         partial_temporary(t);
       },
       "", nothing},
      {"an editor opens the document", Event::lock_appears, Moment::after_rename, nothing, "",
       unlock},
      {"the program is asked to end", Event::stop_requested, Moment::after_rename, nothing, "",
       nothing},
  };
  const std::string open_text =
      "Phone notes.docx is open in Writer or Word - the notes go in when you close it";
  const std::string ending_text =
      "Couldn't add to Phone notes.docx: the program is ending - the notes are waiting on the PC";
  int n = 0;
  for (const Case& c : cases) {
    const std::string& where = c.label;
    start_case("table" + std::to_string(n++), "Phone notes.docx", "docs");
    const fs::path result_file = data_dir.parent_path() / "result.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The replace function counts document renames: the first batch's rename goes through, and
      // the second is where the case's event happens.
      int batch = 0;
      const Status appended =
          append_to_document(state, [&](const fs::path& from, const fs::path& to) -> Status {
            const bool second = ++batch == 2;
            // before_rename ends the child with the document still holding only the first batch.
            if (second && c.moment == Moment::before_rename) ::_exit(kCrashed);
            if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename failed");
            if (!second) return Status::success();
            // After the rename a kill ends the child, a lock file beside the document stands in
            // for an editor opening it, and a stop request asks the program to end; in the last
            // two cases the append goes on and reports.
            if (c.event == Event::kill) ::_exit(kCrashed);
            if (c.event == Event::lock_appears) {
              write_file(to.parent_path() / (".~lock." + to.filename().string() + "#"), "");
            }
            if (c.event == Event::stop_requested) state.stopping.request();
            return Status::success();
          });
      // The result goes into a file because the child's memory is gone once it exits.
      write_file(result_file, appended.ok() ? "finished" : appended.error());
      ::_exit(kFinished);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << where;
    if (c.event == Event::kill) {
      ASSERT_EQ(WEXITSTATUS(status), kCrashed) << where;
    } else {
      EXPECT_EQ(read_file(result_file), c.event == Event::lock_appears ? open_text : ending_text)
          << where;
      // For a lock or a stop the second batch is already in, so two batches are in and the third
      // waits.
      EXPECT_EQ(batches_in(document, where), 2) << where;
    }
    // The queue size on disk after the child, used to check that a failed settle leaves the queue
    // as it was.
    const std::size_t waiting = load_list<Batch>(data_dir, "pending.json").size();

    // What the user or system did while the program was down, applied before the restart reads any
    // files.
    c.at_restart({data_dir, document});
    AppState again = restarted(data_dir);
    const Status settled = settle_append_record(again);
    if (c.settle_fails.empty()) {
      ASSERT_TRUE(settled.ok()) << where << ": " << settled.error();
      // The stray temporary is removed only after the settle, once the record no longer needs it.
      remove_stray_temporary(again);
      EXPECT_FALSE(fs::exists(temporary_path(document))) << where;
      expect_files_tell_the_document(data_dir, document, where);
    } else {
      // Nothing can be seen: the record and every batch wait.
      EXPECT_EQ(settled.error(), c.settle_fails) << where;
      EXPECT_TRUE(fs::exists(data_dir / kAppendRecordFile)) << where;
      EXPECT_EQ(load_list<Batch>(data_dir, "pending.json").size(), waiting) << where;
      // While the record cannot be settled, no append may go through.
      EXPECT_FALSE(append_to_document(again).ok()) << where;
    }

    // Undoes whatever blocked the settle; a second restart must then settle and append everything
    // once.
    c.later({data_dir, document});
    again = restarted(data_dir);
    const Status settled_later = settle_append_record(again);
    ASSERT_TRUE(settled_later.ok()) << where << ": " << settled_later.error();
    const Status appended = append_to_document(again);
    ASSERT_TRUE(appended.ok()) << where << ": " << appended.error();
    expect_all_in_once(data_dir, document, where);
  }
}

TEST_F(AppendCrashTest, ABatchWhoseNewPackageCannotBeWrittenLeavesNoFileBesideTheDocument) {
  for (const std::string document_name : {"Phone notes.docx", "Phone notes.odt"}) {
    start_case("too big " + document_name, document_name, "docs");
    const std::string before = read_file(document);
    const fs::path result_file = data_dir.parent_path() / "result.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Files may grow to half the document: the new package fails half way, as on a full disk.
      ::signal(SIGXFSZ, SIG_IGN);
      // Half the document's size: a 10,000-byte document allows files of at most 5,000 bytes, so
      // the new package fails part way through.
      const rlim_t half = before.size() / 2;
      const struct rlimit limit { half, half };
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const Status appended = append_to_document(state);
      // The limit is lifted so that the result file can be written.
      const struct rlimit open { RLIM_INFINITY, RLIM_INFINITY };
      ::setrlimit(RLIMIT_FSIZE, &open);
      write_file(result_file, appended.ok() ? "finished" : appended.error());
      ::_exit(kFinished);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << document_name;
    EXPECT_TRUE(read_file(result_file).starts_with("Couldn't add to " + document_name + ": "))
        << read_file(result_file);
    EXPECT_EQ(read_file(document), before) << document_name;
    // The folder must hold exactly one entry, the document, so no partly written package stays
    // beside it.
    EXPECT_EQ(fs::directory_iterator(document.parent_path())->path(), document) << document_name;
    EXPECT_EQ(
        std::distance(fs::directory_iterator(document.parent_path()), fs::directory_iterator()), 1)
        << document_name;
  }
}

TEST(AppendRecordTest, AtStartOnlyANewPackageNoRecordNeedsIsRemoved) {
  // Only a plain file at the temporary path with no record is removed; a link, a document that has
  // that very name, or a file that a record may still need all stay.
  enum class Stray { plain_file, link, the_document_itself, needed_by_a_record };
  struct Case {
    Stray stray;
    bool removed;
  };
  const std::vector<Case> cases = {
      {Stray::plain_file, true},
      {Stray::link, false},
      {Stray::the_document_itself, false},
      {Stray::needed_by_a_record, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    TempDir dir;
    AppState state;
    state.data_dir = dir.path() / "data";
    fs::create_directories(state.data_dir);
    fs::path document = dir.path() / "Notes.odt";
    // The document itself carries the temporary name, so the path to clear is the document and
    // must be left alone.
    if (c.stray == Stray::the_document_itself) document = dir.path() / "Notes.brindlewick-new";
    write_file(document, "the document");
    state.settings.doc = document.string();
    const fs::path temporary = dir.path() / "Notes.brindlewick-new";
    if (c.stray == Stray::link) {
      write_file(dir.path() / "elsewhere", "kept");
      // symlink_status below checks the link itself, so a removed link would show even though its
      // target remains.
      fs::create_symlink(dir.path() / "elsewhere", temporary);
    } else if (c.stray != Stray::the_document_itself) {
      write_file(temporary, "PK cut short");
    }
    // Any record file, even "{}", keeps the temporary in place.
    if (c.stray == Stray::needed_by_a_record) write_file(state.data_dir / kAppendRecordFile, "{}");

    remove_stray_temporary(state);
    EXPECT_EQ(fs::exists(fs::symlink_status(temporary)), !c.removed) << "case " << n;
    EXPECT_EQ(read_file(document), "the document") << "case " << n;
    ++n;
  }
}

TEST(AppendRecordTest, WhetherTheBatchWentInIsReadFromTheDocumentAndTheTemporaryFile) {
  TempDir dir;
  const fs::path document = dir.path() / "Notes.odt";
  const fs::path temporary = dir.path() / "Notes.brindlewick-new";
  enum class Content { old_package, new_package, edited, none };
  enum Answer { in, waits, out_of_reach };
  struct Case {
    Content document;
    Content temporary;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {Content::new_package, Content::none, in},
      {Content::new_package, Content::new_package, in},
      {Content::old_package, Content::none, waits},
      {Content::old_package, Content::new_package, waits},
      {Content::edited, Content::new_package, waits},
      {Content::edited, Content::edited, waits},
      // Changed since, and its body does not end with the batch: nothing shows it went in.
      {Content::edited, Content::none, waits},
      {Content::none, Content::none, out_of_reach},
      {Content::none, Content::new_package, out_of_reach},
  };
  // Files rewritten with the same bytes match the recorded identities, because identity follows
  // the content and not the file, as APackagesIdentityFollowsEveryEntryButNotItsPlace shows.
  auto place = [](const fs::path& path, Content content) {
    std::error_code ignored;
    fs::remove(path, ignored);
    if (content == Content::old_package) write_file(path, "old package");
    if (content == Content::new_package) write_file(path, "new package");
    if (content == Content::edited) write_file(path, "edited later");
  };
  write_file(document, "old package");
  write_file(temporary, "new package");
  // The identities are taken while the document holds the old bytes and the temporary holds the
  // new ones, so the two differ.
  AppendRecord record{document,
                      temporary,
                      *file_identity(document),
                      *file_identity(temporary),
                      "Mon 1 Jan 2024, 10:00",
                      {1},
                      "Notes.odt - Mon 1 Jan, 10:00"};
  EXPECT_NE(record.before, record.after);
  const Batch batch{record.when, {Note{"title", "text", "body", {}}}, record.ids};
  int n = 0;
  for (const Case& c : cases) {
    place(document, c.document);
    place(temporary, c.temporary);
    // The batch is passed so that the document's body can be checked for it, as in the
    // edited-with-no-temporary case.
    const Result<bool> went_in = record_went_in(record, &batch);
    if (c.answer == out_of_reach) {
      EXPECT_EQ(went_in.error(), "can't open the document: No such file or directory (os error 2)")
          << "case " << n;
    } else {
      ASSERT_TRUE(went_in.ok()) << "case " << n << ": " << went_in.error();
      EXPECT_EQ(*went_in, c.answer == in) << "case " << n;
    }
    ++n;
  }
}

TEST(AppendRecordTest, SettlingABatchThatWentInMarksOnlyItsOwnEntriesAndDropsItFromTheQueue) {
  TempDir dir;
  const fs::path document = dir.path() / "Notes.odt";
  write_file(document, "new package");
  AppState state;
  state.data_dir = dir.path() / "data";
  const Batch went_in{"Mon 1 Jan 2024, 10:00", {}, {4, 5}};
  const Batch later{"Mon 1 Jan 2024, 10:05", {}, {6}};
  state.pending = {went_in, later};
  // Entry 5 was deleted after the record was written, and its id went to a new note.
  state.inbox = {InNote{.id = 4, .ts = 100}, InNote{.id = 5, .ts = 300},
                 InNote{.id = 6, .ts = 100}};
  // file_identity(document) is taken from the document as it stands, so settling finds the batch
  // in; the final 200 is set against each entry's ts, and entry 4 at 100 is marked while entry 5
  // at 300 is left.
  const AppendRecord record{document,
                            dir.path() / "Notes.brindlewick-new",
                            {1, "00"},
                            *file_identity(document),
                            went_in.when,
                            went_in.ids,
                            "Notes.odt - Mon 1 Jan, 10:00",
                            200};
  ASSERT_TRUE(write_append_record(state, record).ok());

  ASSERT_TRUE(settle_append_record(state).ok());
  EXPECT_EQ(state.pending, std::vector<Batch>{later});
  EXPECT_EQ(state.inbox[0].added, "Notes.odt - Mon 1 Jan, 10:00");
  EXPECT_EQ(state.inbox[1].added, "");
  EXPECT_EQ(state.inbox[2].added, "");
  // Settling writes inbox.json and pending.json, so the disk must agree with memory.
  EXPECT_EQ(load_list<InNote>(state.data_dir, "inbox.json"), state.inbox);
  EXPECT_EQ(load_list<Batch>(state.data_dir, "pending.json"), state.pending);
  EXPECT_FALSE(fs::exists(state.data_dir / kAppendRecordFile));
}

TEST(AppendRecordTest, APackagesIdentityFollowsEveryEntryButNotItsPlace) {
  TempDir dir;
  auto package = [](std::string body, std::string picture, std::string comment = "") {
    // The picture is stored uncompressed (method 0), so changing one of its bytes keeps every size
    // and the check must see it all the same.
    return test::build_zip({{.name = "content.xml", .data = std::move(body)},
                            {.name = "Pictures/1.png", .data = std::move(picture), .method = 0}},
                           std::move(comment));
  };
  const std::string original = package("<text>one</text>", "PNG-aaaa");
  struct Case {
    std::string label;
    std::string bytes;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same bytes elsewhere", original, true},
      {"a stored entry changed, its size kept", package("<text>one</text>", "PNG-aaab"), false},
      {"the text part changed", package("<text>one</text><p/>", "PNG-aaaa"), false},
      {"the comment changed", package("<text>one</text>", "PNG-aaaa", "x"), false},
      {"no package at all", "<text>one</text>", false},
  };
  write_file(dir / "original.odt", original);
  const std::optional<FileIdentity> known = file_identity(dir / "original.odt");
  ASSERT_TRUE(known.has_value());
  int n = 0;
  for (const Case& c : cases) {
    const fs::path other = dir / ("other" + std::to_string(n++) + ".odt");
    write_file(other, c.bytes);
    // Each case's file is written under a different name, so a match comes from content alone; a
    // file that is no package compares unequal whether it gets an identity or none.
    EXPECT_EQ(file_identity(other) == known, c.same) << c.label;
  }
  // A missing file has no identity at all.
  EXPECT_FALSE(file_identity(dir / "missing.odt").has_value());
}

TEST(AppendRecordTest, ARecordReadsBackAsItWasWrittenWhateverBytesItsPathsHold) {
  TempDir dir;
  AppState state;
  state.data_dir = dir.path();
  // The paths hold a byte that is not valid UTF-8, a '%' and a newline, and the ids include
  // 2^64-1, so nothing in them may be changed or lost on the way to disk and back.
  const AppendRecord record{dir.path() / "caf\xE9 100%\n.docx",
                            dir.path() / "caf\xE9 100%\n.brindlewick-new",
                            {12, "00ff"},
                            {34, "ff00"},
                            "Mon 1 Jan 2024, 10:00",
                            {3, 18446744073709551615ull},
                            "caf\xEF\xBF\xBD 100%.docx - Mon 1 Jan, 10:00"};
  ASSERT_TRUE(write_append_record(state, record).ok());
  // The record file is readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(dir.path() / kAppendRecordFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Result<std::optional<AppendRecord>> read = read_append_record(dir.path());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, record);

  // Once the record is removed, reading it succeeds and returns no record: a missing record is not
  // an error.
  ASSERT_TRUE(remove_append_record(state).ok());
  read = read_append_record(dir.path());
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
}

}  // namespace
}  // namespace bw
