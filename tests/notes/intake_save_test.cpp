// Deliveries whose save fails: a note is acknowledged only once it is on disk, in the saved inbox
// or in the document. Otherwise it is taken out again and the phone sends it again, and no file
// may bring it back beside the copy sent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/data_files.h"
#include "intake_fixture.h"
#include "notes/intake.h"
#include "notes/retry_worker.h"
#include "notes/unanswered_batch.h"
#include "support/diag_log_folder.h"
#include "support/failing_file_system.h"

namespace bw {
namespace {

using bw_test::FailingCall;

const std::string kFull = "No space left on device (os error 28)";
const std::string kEveryFile =
    "Couldn't save settings.json, pending.json, log.json, inbox.json and outbox.json: " + kFull;

Note titled(const std::string& title) {
  return Note{title, "text", "text of " + title, {}};
}

std::vector<Note> notes_titled(const std::vector<std::string>& titles) {
  std::vector<Note> notes;
  for (const std::string& title : titles) notes.push_back(titled(title));
  return notes;
}

// How often each title stands in the list.
std::size_t count_of(const std::vector<std::string>& titles, const std::string& title) {
  return static_cast<std::size_t>(std::count(titles.begin(), titles.end(), title));
}

class IntakeSaveTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    diag_.emplace(dir_ / "app");
  }
  void TearDown() override {
    diag_.reset();
    StateTest::TearDown();
  }

  // A case of its own: a new data folder holding one saved note, and a new file system.
  void start_case(std::size_t n, std::shared_ptr<bw_test::FailingFileSystem> files =
                                     std::make_shared<bw_test::FailingFileSystem>()) {
    case_dir_ = dir_ / ("case" + std::to_string(n));
    data_dir_ = case_dir_ / "data";
    std::filesystem::create_directories(data_dir_);
    files_ = std::move(files);
    auto state = lock_state();
    *state = AppState{};
    state->data_dir = data_dir_;
    state->file_system = files_;
    state->inbox = {entry(1)};
    ASSERT_TRUE(save_state(*state).ok());
  }

  std::string read_data(const std::string& name) const {
    std::ifstream in(data_dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The titles a restart would find: in the saved inbox and in the saved queue, less the batch
  // of a delivery that never reached inbox.json.
  std::vector<std::string> titles_on_disk() const {
    AppState restarted;
    restarted.inbox = load_list<InNote>(data_dir_, "inbox.json");
    restarted.pending = load_list<Batch>(data_dir_, "pending.json");
    drop_unanswered_delivery(restarted);
    std::vector<std::string> titles;
    for (const InNote& e : restarted.inbox) titles.push_back(e.note.title);
    for (const Batch& b : restarted.pending) {
      for (const Note& n : b.notes) titles.push_back(n.title + " (queued)");
    }
    return titles;
  }
  static std::vector<std::string> inbox_titles(const AppState& state) {
    std::vector<std::string> titles;
    for (const InNote& e : state.inbox) titles.push_back(e.note.title);
    return titles;
  }
  std::vector<std::string> diag_lines() const { return diag_->lines_with(data_dir_.string()); }

  std::filesystem::path case_dir_;
  std::shared_ptr<bw_test::FailingFileSystem> files_;
  std::optional<bw_test::DiagLogFolder> diag_;
};

// A full disk under each kind of delivery: the reply, what stays in memory, what is on disk, the
// log list and the diagnostic log; then space comes back and the phone sends what it still holds.
TEST_F(IntakeSaveTest, AFullDiskKeepsOnlyWhatIsOnDisk) {
  struct Case {
    std::string label;
    bool auto_add;
    bool document;  // the chosen document is there to be written
    std::string via;
    bool acknowledged;
    std::vector<std::string> log_messages;  // newest first
  };
  const std::vector<Case> cases = {
      {"auto add off", false, true, "wifi", false, {kEveryFile + " - the notes stay on the phone"}},
      {"auto add off, internet",
       false,
       true,
       "internet",
       false,
       {kEveryFile + " - the notes stay in the internet mailbox"}},
      // The document is not replaced while the record of its replacement cannot be saved.
      {"auto add on, the document there",
       true,
       true,
       "wifi",
       false,
       {kEveryFile + " - the notes stay on the phone"}},
      {"auto add on, the document missing",
       true,
       false,
       "wifi",
       false,
       {kEveryFile + " - the notes stay on the phone"}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    start_case(n);
    const std::string doc_name = "case" + std::to_string(n) + "/Notes.docx";
    const std::filesystem::path document = c.document ? make_document(doc_name) : dir_ / doc_name;
    Batch older{"Mon 1 Jan 2024, 10:00", {entry(1).note}, {1}};
    {
      auto state = lock_state();
      state->settings.auto_add = c.auto_add;
      state->settings.doc = document.string();
      // An older batch waits where the document is missing: it must stay as it is.
      if (!c.document) state->pending = {older};
      ASSERT_TRUE(save_state(*state).ok());
    }
    const std::string inbox_before = read_data("inbox.json");
    const std::string pending_before = read_data("pending.json");
    const std::string document_before = c.document ? word_text(document) : std::string();
    files_->fail(FailingCall::write);

    Result<NotesReply> reply = take_incoming_notes(notes_titled({"Milk", "Eggs"}), c.via);

    ASSERT_EQ(reply.ok(), c.acknowledged);
    if (c.acknowledged) {
      EXPECT_EQ(*reply, (NotesReply{true, false, "Added to Notes.docx on TESTPC", "Notes.docx"}));
    } else {
      EXPECT_EQ(reply.error(), "The PC couldn't save the notes - try again");
    }
    {
      auto state = lock_state();
      std::vector<std::string> messages;
      for (const LogLine& line : state->log) {
        messages.push_back(line.msg);
        EXPECT_EQ(line.n, 2u);
      }
      EXPECT_EQ(messages, c.log_messages);
      EXPECT_EQ(state->log[0].status, "waiting");
      if (c.acknowledged) {
        EXPECT_EQ(inbox_titles(*state), (std::vector<std::string>{"note 1", "Milk", "Eggs"}));
        EXPECT_TRUE(state->inbox[2].added.starts_with("Notes.docx - "));
      } else {
        EXPECT_EQ(inbox_titles(*state), std::vector<std::string>{"note 1"});
      }
      EXPECT_EQ(state->pending, c.document ? std::vector<Batch>{} : std::vector<Batch>{older});
    }
    EXPECT_EQ(read_data("inbox.json"), inbox_before);
    EXPECT_EQ(read_data("pending.json"), pending_before);
    std::vector<std::string> diag = diag_lines();
    if (c.auto_add && c.document) {
      EXPECT_EQ(word_text(document), document_before);
      ASSERT_EQ(diag.size(), 2u);
      EXPECT_NE(diag[0].find("!!! Couldn't save append.json: " + kFull + " - data folder "),
                std::string::npos);
      diag.erase(diag.begin());
    }
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_NE(diag[0].find("!!! " + kEveryFile + " - data folder "), std::string::npos);

    files_->heal();
    if (!c.acknowledged) {
      ASSERT_TRUE(take_incoming_notes(notes_titled({"Milk", "Eggs"}), c.via).ok());
    } else {
      ASSERT_TRUE(save_state(*lock_state()).ok());  // the next change of any kind
    }
    const std::vector<std::string> on_disk = titles_on_disk();
    for (const std::string title : {"Milk", "Eggs"}) {
      EXPECT_EQ(count_of(inbox_titles(*lock_state()), title), 1u) << title;
      EXPECT_EQ(count_of(on_disk, title), 1u) << title;
      if (c.auto_add && c.document) {
        const std::string text = word_text(document);
        EXPECT_NE(text.find("text of " + std::string(title)), std::string::npos) << title;
        EXPECT_EQ(text.find("text of " + std::string(title)),
                  text.rfind("text of " + std::string(title)))
            << title << " twice in the document";
      }
    }
  }
}

// A save in which some files went through and others did not: after a crash the notes come back
// from a file only when the phone was told they are kept, never beside a copy sent again.
TEST_F(IntakeSaveTest, APartialSaveNeverLeavesTheNotesInAFileAfterAFailure) {
  struct Fault {
    std::string file;
    int passes;  // saves of that file that still go through
  };
  struct Case {
    std::string label;
    std::vector<Fault> faults;
    bool acknowledged;
    std::string log_message;
    std::size_t failed_saves;
    std::string via = "wifi";
    bool document_open = false;  // else no document is chosen; either way the notes wait
  };
  const std::string inbox_full = "Couldn't save inbox.json: " + kFull;
  const std::vector<Case> cases = {
      {"queue written, inbox not: the queue is written again without them",
       {{"inbox.json", 0}},
       false,
       inbox_full + " - the notes stay on the phone",
       2},
      // The batch left in pending.json has no inbox entry: the restart drops it.
      {"queue written, inbox not, and the queue cannot be written again",
       {{"inbox.json", 0}, {"pending.json", 1}},
       false,
       inbox_full + " - the notes stay on the phone",
       2},
      {"the same over the internet, the document open",
       {{"inbox.json", 0}, {"pending.json", 1}},
       false,
       inbox_full + " - the notes stay in the internet mailbox",
       2,
       "internet",
       true},
      {"inbox written, queue not",
       {{"pending.json", 0}},
       true,
       "Couldn't save pending.json: " + kFull + " - the notes are kept",
       1},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    start_case(n);
    {
      auto state = lock_state();
      state->settings.auto_add = true;
      if (c.document_open) {
        const std::string folder = "case" + std::to_string(n);
        state->settings.doc = make_document(folder + "/N.docx").string();
        std::ofstream(dir_ / folder / ".~lock.N.docx#").put('x');
      }
    }
    for (const Fault& f : c.faults) files_->fail(FailingCall::write, f.file, ENOSPC, f.passes);

    Result<NotesReply> reply = take_incoming_notes(notes_titled({"Milk", "Eggs"}), c.via);

    ASSERT_EQ(reply.ok(), c.acknowledged);
    std::vector<std::string> on_disk = titles_on_disk();
    {
      auto state = lock_state();
      ASSERT_FALSE(state->log.empty());
      EXPECT_EQ(state->log[0].status, "waiting");
      EXPECT_EQ(state->log[0].msg, c.log_message);
      if (c.acknowledged) {
        EXPECT_TRUE(reply->queued);
        EXPECT_EQ(inbox_titles(*state), (std::vector<std::string>{"note 1", "Milk", "Eggs"}));
        ASSERT_EQ(state->pending.size(), 1u);
        EXPECT_EQ(state->pending[0].ids, (std::vector<std::uint64_t>{2, 3}));
        // A restart finds them, in the inbox or in the queue.
        EXPECT_TRUE(count_of(on_disk, "Milk") + count_of(on_disk, "Milk (queued)") >= 1);
      } else {
        EXPECT_EQ(inbox_titles(*state), std::vector<std::string>{"note 1"});
        EXPECT_TRUE(state->pending.empty());
        EXPECT_EQ(on_disk, std::vector<std::string>{"note 1"});
      }
    }
    EXPECT_EQ(diag_lines().size(), c.failed_saves);

    // Space is back: the next pass writes what the delivery told the log list.
    files_->heal();
    save_if_unsaved(*lock_state());
    const std::vector<LogLine> log_on_disk = load_list<LogLine>(data_dir_, "log.json");
    EXPECT_TRUE(std::any_of(log_on_disk.begin(), log_on_disk.end(),
                            [&](const LogLine& line) { return line.msg == c.log_message; }));
    // The phone sends again what it was told to, and a later save goes through.
    if (!c.acknowledged) {
      ASSERT_TRUE(take_incoming_notes(notes_titled({"Milk", "Eggs"}), c.via).ok());
    }
    ASSERT_TRUE(save_state(*lock_state()).ok());
    on_disk = titles_on_disk();
    for (const std::string title : {"Milk", "Eggs"}) {
      EXPECT_EQ(count_of(on_disk, title), 1u) << title;
      EXPECT_EQ(count_of(on_disk, title + " (queued)"), 1u) << title;
    }
    EXPECT_EQ(lock_state()->pending.size(), 1u);
  }
}

// The older batches of a catch-up that a delivery starts go in, and are saved, before the
// delivery is in the state; then the delivery's own save fails. Nothing holds the notes: the
// phone is told so, and its resend puts them in once.
TEST_F(IntakeSaveTest, ADeliveryIsNotKeptByTheSavesOfTheCatchUpBeforeIt) {
  struct Case {
    std::string label;
    std::vector<std::pair<FailingCall, std::string>> from_the_second_save;
    std::vector<std::string> always_failing;
    std::string not_saved;  // the log line of the delivery
  };
  const std::vector<Case> cases = {
      {"the delivery's batch cannot be recorded",
       {{FailingCall::create, "append.json"},
        {FailingCall::write, "settings.json"},
        {FailingCall::write, "pending.json"},
        {FailingCall::write, "log.json"},
        {FailingCall::write, "inbox.json"},
        {FailingCall::write, "outbox.json"}},
       {},
       kEveryFile},
      {"the inbox cannot be saved after the older batch",
       {{FailingCall::write, "pending.json"}},
       {"inbox.json"},
       "Couldn't save pending.json and inbox.json: " + kFull},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    start_case(n);
    const std::filesystem::path document =
        make_document("case" + std::to_string(n) + "/Notes.docx");
    {
      auto state = lock_state();
      state->settings.auto_add = true;
      state->settings.doc = document.string();
      state->pending = {Batch{"Mon 1 Jan 2024, 10:00", {entry(1).note}, {1}}};
      ASSERT_TRUE(save_state(*state).ok());
    }
    for (const auto& [call, file] : c.from_the_second_save) files_->fail(call, file, ENOSPC, 1);
    for (const std::string& file : c.always_failing) {
      files_->fail(FailingCall::write, file, ENOSPC);
    }

    Result<NotesReply> reply = take_incoming_notes(notes_titled({"Milk", "Eggs"}), "wifi");

    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), kNotesNotSaved);
    EXPECT_EQ(lock_state()->log[0].msg, c.not_saved + " - the notes stay on the phone");
    EXPECT_EQ(titles_on_disk(), std::vector<std::string>{"note 1"});
    std::string text = word_text(document);
    EXPECT_NE(text.find("text 1"), std::string::npos);
    EXPECT_EQ(text.find("text of Milk"), std::string::npos);

    files_->heal();
    ASSERT_TRUE(take_incoming_notes(notes_titled({"Milk", "Eggs"}), "wifi").ok());
    text = word_text(document);
    for (const std::string body : {"text 1", "text of Milk", "text of Eggs"}) {
      EXPECT_NE(text.find(body), std::string::npos) << body;
      EXPECT_EQ(text.find(body), text.rfind(body)) << body << " twice in the document";
    }
    EXPECT_EQ(titles_on_disk(), (std::vector<std::string>{"note 1", "Milk", "Eggs"}));
  }
}

// Between the first moment a restart would find the delivery's notes (in the data files or the
// document) and the reply, a crash has the phone send them again beside that copy. That stretch
// holds the delivery's own saves only, however many older batches go in before it.
TEST_F(IntakeSaveTest, TheStretchBeforeTheReplyDoesNotGrowWithTheCatchUp) {
  class WatchingFileSystem : public bw_test::FailingFileSystem {
   public:
    std::function<void(const std::string&)> after_rename;
    int rename(const std::string& from, const std::string& to) override {
      const int error = FailingFileSystem::rename(from, to);
      if (error == 0 && after_rename) after_rename(std::filesystem::path(to).filename());
      return error;
    }
  };
  struct Case {
    std::string label;
    std::size_t older;  // batches waiting before the delivery
    bool open;          // the document is open in the office program
  };
  const std::vector<Case> cases = {
      {"nothing waits", 0, false},
      {"three batches wait", 3, false},
      {"nine batches wait", 9, false},
      {"the document is open", 3, true},
  };
  std::optional<std::vector<std::string>> free_stretch;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    auto files = std::make_shared<WatchingFileSystem>();
    start_case(n, files);
    const std::filesystem::path folder = dir_ / ("case" + std::to_string(n));
    const std::filesystem::path document = make_document("case" + std::to_string(n) + "/N.docx");
    if (c.open) std::ofstream(folder / ".~lock.N.docx#").put('x');
    {
      auto state = lock_state();
      state->settings.auto_add = true;
      state->settings.doc = document.string();
      state->inbox.clear();
      for (std::uint64_t id = 1; id <= c.older; ++id) {
        state->inbox.push_back(entry(id));
        state->pending.push_back(Batch{"Mon 1 Jan 2024, 10:00", {entry(id).note}, {id}});
      }
      ASSERT_TRUE(save_state(*state).ok());
    }
    std::vector<std::string> stretch;  // the renames from the first finding on
    files->after_rename = [&](const std::string& file) {
      const std::vector<std::string> found = titles_on_disk();
      if (stretch.empty() && count_of(found, "Milk") + count_of(found, "Milk (queued)") == 0 &&
          word_text(document).find("text of Milk") == std::string::npos) {
        return;
      }
      stretch.push_back(file);
    };

    Result<NotesReply> reply = take_incoming_notes(notes_titled({"Milk"}), "wifi");
    files->after_rename = nullptr;

    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->queued, c.open);
    if (c.open) {
      // The queue is saved with their batch first; inbox.json makes them kept.
      EXPECT_EQ(stretch, (std::vector<std::string>{"inbox.json", "outbox.json"}));
    } else if (!free_stretch) {
      free_stretch = stretch;
    } else {
      EXPECT_EQ(stretch, *free_stretch);
    }
  }
}

// A note that auto add put into the document is acknowledged even when inbox.json cannot take it;
// the retry worker's next pass saves its inbox entry, marked as added, with no other step.
TEST_F(IntakeSaveTest, ANoteInTheDocumentReachesTheInboxFileAtTheNextPass) {
  struct Case {
    std::string label;
    std::vector<std::string> failing;  // files whose writes fail until space is back
  };
  const std::vector<Case> cases = {
      {"inbox.json full", {"inbox.json"}},
      {"pending.json and inbox.json full", {"pending.json", "inbox.json"}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    start_case(n);
    const std::filesystem::path document = make_document("case" + std::to_string(n) + "/N.docx");
    {
      auto state = lock_state();
      state->settings.auto_add = true;
      state->settings.doc = document.string();
    }
    for (const std::string& file : c.failing) files_->fail(FailingCall::write, file);

    Result<NotesReply> reply = take_incoming_notes(notes_titled({"Milk"}), "wifi");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->msg, "Added to N.docx on TESTPC");
    EXPECT_EQ(titles_on_disk(), std::vector<std::string>{"note 1"});

    // Still full: the pass changes nothing on the disk and tries again the next time.
    {
      auto state = lock_state();
      save_if_unsaved(*state);
      EXPECT_TRUE(state->unsaved);
    }
    EXPECT_EQ(titles_on_disk(), std::vector<std::string>{"note 1"});

    files_->heal();
    save_if_unsaved(*lock_state());
    const std::vector<InNote> inbox = load_list<InNote>(data_dir_, "inbox.json");
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_EQ(inbox[1].note.title, "Milk");
    EXPECT_TRUE(inbox[1].added.starts_with("N.docx - ")) << inbox[1].added;
    EXPECT_TRUE(load_list<Batch>(data_dir_, "pending.json").empty());
    EXPECT_FALSE(lock_state()->unsaved);
    // The record of the replacement waited only for this save.
    EXPECT_FALSE(std::filesystem::exists(data_dir_ / "append.json"));
    EXPECT_EQ(load_list<LogLine>(data_dir_, "log.json")[0].msg,
              "Saved - the changes are on the disk now");
  }
}

}  // namespace
}  // namespace bw
