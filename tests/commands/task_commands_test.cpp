/*
 * Tests the update commands and the document commands, driving them with scripted services.
 * UpdaterScript holds shared state behind one mutex; each updater that the make_updater factory
 * builds reads its answers from that script and records installs into it. A gate on installs lets
 * a test hold one install mid-download while it starts another. FakeDialogs stands in for the file
 * pickers, so choose_doc and new_doc can be driven through accepted, cancelled and failing saves,
 * and through waiting batches being written into the chosen document.
 */
#include "commands/task_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "document/doc_dialogs.h"
#include "document/zip_package.h"
#include "support/failing_file_system.h"

namespace bw_test {
namespace {

using nlohmann::json;

// A scripted self-updater: each check takes the next answer; installs fail or succeed as told,
// and may wait for a gate to open.
struct UpdaterScript {
  // Guards every field below. The command runs on a task thread while the test thread reads and
  // opens the gate.
  std::mutex mutex;
  // Notified whenever installs_waiting or hold_installs changes.
  std::condition_variable changed;
  std::optional<std::string> make_error;
  // The answers to check(), in order. The last one repeats for every later check.
  std::deque<bw::Result<std::optional<bw::UpdateOffer>>> checks;
  std::optional<std::string> install_error;
  std::vector<std::string> installed;  // versions
  // For each install, whether the data was already saved when the download began.
  std::vector<bool> saved_before_install;
  bool hold_installs = false;
  // How many installs are currently inside download_and_install.
  int installs_waiting = 0;
  std::function<bool()> saved_now;

  void open_gate() {
    std::lock_guard lock(mutex);
    hold_installs = false;
    changed.notify_all();
  }
  void wait_for_waiting_install() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return installs_waiting > 0; });
  }
};

class ScriptedUpdater : public bw::Updater {
 public:
  explicit ScriptedUpdater(UpdaterScript& script) : script_(script) {}
  // The front answer is copied and popped only while another remains behind it. SetUp and
  // offer_next each leave one answer, so the front always exists.
  bw::Result<std::optional<bw::UpdateOffer>> check() override {
    std::lock_guard lock(script_.mutex);
    auto next = script_.checks.front();
    if (script_.checks.size() > 1) script_.checks.pop_front();
    return next;
  }
  // Records the save state, counts itself as waiting and wakes waiters, then blocks until the gate
  // opens. Only after that does it fail or record the version.
  bw::Status download_and_install(const bw::UpdateOffer& offer) override {
    std::unique_lock lock(script_.mutex);
    script_.saved_before_install.push_back(script_.saved_now());
    ++script_.installs_waiting;
    script_.changed.notify_all();
    script_.changed.wait(lock, [&] { return !script_.hold_installs; });
    --script_.installs_waiting;
    if (script_.install_error) return bw::fail(*script_.install_error);
    script_.installed.push_back(offer.version);
    return bw::Status::success();
  }

 private:
  UpdaterScript& script_;
};

// Builds an offer with the given version and notes; the remaining two fields are fixed texts.
bw::UpdateOffer offer(const std::string& version, std::optional<std::string> notes) {
  return bw::UpdateOffer{version, std::move(notes), "https://example.invalid/p", "sig"};
}

class UpdateCommandsTest : public CommandTest {
 protected:
  // By default every check finds no update. Each make_updater call builds a fresh ScriptedUpdater
  // over the same script, and a restart only counts.
  void SetUp() override {
    CommandTest::SetUp();
    script_.saved_now = [this] { return saved(); };
    script_.checks.push_back(std::optional<bw::UpdateOffer>());
    services_.make_updater = [this]() -> bw::Result<std::unique_ptr<bw::Updater>> {
      if (script_.make_error) return bw::fail(*script_.make_error);
      return std::unique_ptr<bw::Updater>(new ScriptedUpdater(script_));
    };
    services_.restart = [this] { ++restarts_; };
  }
  // Replaces the whole queue, so this one answer repeats from now on.
  void offer_next(bw::Result<std::optional<bw::UpdateOffer>> answer) {
    script_.checks.clear();
    script_.checks.push_back(std::move(answer));
  }
  UpdaterScript script_;
  int restarts_ = 0;
};

TEST_F(UpdateCommandsTest, CheckReportsTheOfferOrNull) {
  EXPECT_EQ(call("check_update").resolved, "null");
  offer_next(std::optional(offer("0.2.0", std::nullopt)));
  // Missing notes come back as an empty string.
  EXPECT_EQ(call("check_update").resolved, R"({"version":"0.2.0","notes":""})");
  offer_next(std::optional(offer("0.2.1", "Fixes \"quotes\"\nand more")));
  EXPECT_EQ(call("check_update").resolved,
            R"({"version":"0.2.1","notes":"Fixes \"quotes\"\nand more"})");
  EXPECT_FALSE(saved());
}

TEST_F(UpdateCommandsTest, UpdaterTextsPassUnchanged) {
  const std::string fetch_error = "Could not fetch a valid release JSON from the remote";
  offer_next(bw::fail(fetch_error));
  EXPECT_EQ(call("check_update").rejected, fetch_error);
  // A failed check is passed through bare, unlike a failed install later, which is prefixed with
  // "The update didn't install: ".
  EXPECT_EQ(call("install_update").rejected, fetch_error);  // no prefix for a failed check

  script_.make_error = "no updater configured";
  EXPECT_EQ(call("check_update").rejected, "no updater configured");
  EXPECT_EQ(call("install_update").rejected, "no updater configured");
  EXPECT_FALSE(saved());
}

TEST_F(UpdateCommandsTest, InstallWithoutAnOfferWritesNothing) {
  EXPECT_EQ(call("install_update").rejected, "No update right now");
  EXPECT_FALSE(saved());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateCommandsTest, FailedDownloadAfterTheSaveKeepsRunning) {
  offer_next(std::optional(offer("0.2.0", std::nullopt)));
  script_.install_error = "Download request failed with status: 404";
  EXPECT_EQ(call("install_update").rejected,
            "The update didn't install: Download request failed with status: 404");
  // The save happened before the download started, and after the failed download nothing restarts.
  EXPECT_EQ(script_.saved_before_install, std::vector<bool>{true});
  EXPECT_EQ(restarts_, 0);
}

// The restart keeps only what is on disk: while a save fails, nothing is installed.
TEST_F(UpdateCommandsTest, NothingIsInstalledWhileTheDataCannotBeSaved) {
  offer_next(std::optional(offer("0.2.0", std::nullopt)));
  auto files = std::make_shared<FailingFileSystem>();
  // Renaming inbox.json fails with EIO, so the save fails before any download.
  files->fail(FailingCall::rename, "inbox.json", EIO);
  with_state([&](bw::AppState& s) { s.file_system = files; });
  EXPECT_EQ(call("install_update").rejected,
            "The update didn't install: Couldn't save inbox.json: Input/output error (os error 5)");
  EXPECT_TRUE(script_.saved_before_install.empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateCommandsTest, InstallUsesItsOwnCheckThenRestartsWithoutAReply) {
  offer_next(std::optional(offer("0.2.0", std::nullopt)));
  EXPECT_TRUE(call("check_update").resolved);
  // The install makes its own check, so it takes 0.3.0 rather than the 0.2.0 seen earlier.
  offer_next(std::optional(offer("0.3.0", "newer")));  // the offer changed meanwhile
  Answer answer = call("install_update");
  // A successful install restarts instead of replying, so the command is never answered.
  EXPECT_EQ(answer.times, 0);
  EXPECT_EQ(script_.installed, std::vector<std::string>{"0.3.0"});
  EXPECT_EQ(script_.saved_before_install, std::vector<bool>{true});
  EXPECT_EQ(restarts_, 1);
}

// Two installs at once would write over the same program files: the second is turned away, and
// once the first has ended another may run.
TEST_F(UpdateCommandsTest, OneInstallAtATime) {
  offer_next(std::optional(offer("0.2.0", std::nullopt)));
  script_.install_error = "network down";
  // Holds the first install inside the download so that it is still running when the second
  // starts.
  script_.hold_installs = true;
  Recorder& first = start("install_update");
  script_.wait_for_waiting_install();

  Recorder& second = start("install_update");
  // Without the guard the second would reach the download too; either way this loop ends.
  for (int i = 0; i < 3000 && second.answer().times == 0; ++i) {
    {
      std::lock_guard lock(script_.mutex);
      if (script_.installs_waiting > 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(second.answer().rejected,
            "The update didn't install: an update is already being installed");

  // Releasing the gate lets the first install fail with "network down".
  script_.open_gate();
  finish_tasks();
  EXPECT_EQ(first.answer().rejected, "The update didn't install: network down");

  // Once the first install has ended, another may run: this one succeeds, installs 0.2.0 and
  // restarts once.
  script_.install_error.reset();
  EXPECT_EQ(call("install_update").times, 0);
  EXPECT_EQ(script_.installed, std::vector<std::string>{"0.2.0"});
  EXPECT_EQ(restarts_, 1);
}

// Both dialogs return the same scripted answer; while it is empty, the commands resolve "false".
class FakeDialogs : public bw::DocDialogs {
 public:
  std::optional<std::string> answer;
  std::optional<std::string> save_file(const std::string&, const std::string&,
                                       const std::vector<bw::FileFilter>&) override {
    return answer;
  }
  std::optional<std::string> open_file(const std::string&,
                                       const std::vector<bw::FileFilter>&) override {
    return answer;
  }
};

class DocumentCommandsTest : public CommandTest {};

TEST_F(DocumentCommandsTest, DialogAnswersBecomeTrueOrFalse) {
  FakeDialogs dialogs;
  services_.dialogs = &dialogs;
  EXPECT_EQ(call("choose_doc").resolved, "false");
  EXPECT_EQ(call("new_doc").resolved, "false");
  EXPECT_FALSE(saved());

  const fs::path doc = root_ / "Phone notes.docx";
  dialogs.answer = doc.string();
  EXPECT_EQ(call("new_doc").resolved, "true");
  // new_doc creates the file itself and makes it the chosen document.
  EXPECT_TRUE(fs::exists(doc));
  EXPECT_EQ(state_copy().settings.doc, doc.string());

  dialogs.answer = (root_ / "other.odt").string();
  EXPECT_EQ(call("choose_doc").resolved, "true");
  EXPECT_EQ(state_copy().settings.doc, (root_ / "other.odt").string());

  // A folder where the new document should go: the document's own text comes back.
  fs::create_directories(root_ / "taken.docx" / "x");
  dialogs.answer = (root_ / "taken.docx").string();
  // Creating the document fails on the folder, and the previous choice stays.
  Answer failed = call("new_doc");
  EXPECT_TRUE(failed.rejected);
  EXPECT_EQ(state_copy().settings.doc, (root_ / "other.odt").string());
}

// The chosen document takes the waiting batches at once; one that cannot keeps them waiting and
// is left as it was.
TEST_F(DocumentCommandsTest, TheChosenDocumentTakesTheWaitingBatches) {
  FakeDialogs dialogs;
  services_.dialogs = &dialogs;
  // One waiting batch with no ids.
  const std::vector<bw::Batch> waiting = {
      bw::Batch{.when = "Sat 12 Dec 2025, 09:14", .notes = {text_note("Milk", "2 l")}, .ids = {}}};

  with_state([&](bw::AppState& s) { s.pending = waiting; });
  dialogs.answer = (root_ / "Ideas.odt").string();
  EXPECT_EQ(call("new_doc").resolved, "true");
  EXPECT_TRUE(state_copy().pending.empty());
  // Opens the written ODT package and checks that content.xml carries the note text and the
  // heading style.
  auto package = bw::ZipReader::open(root_ / "Ideas.odt");
  ASSERT_TRUE(package.ok()) << package.error();
  std::string content;
  for (const bw::ZipEntry& entry : package->entries()) {
    if (entry.name == "content.xml") content = package->read(entry).value();
  }
  EXPECT_NE(content.find("Milk"), std::string::npos);
  EXPECT_NE(content.find("Brindlewick_H2"), std::string::npos);

  // A plain text file can be chosen, but it cannot take the batches: they stay waiting and the
  // file is left untouched.
  write_file(root_ / "notes.txt", "plain");
  with_state([&](bw::AppState& s) { s.pending = waiting; });
  dialogs.answer = (root_ / "notes.txt").string();
  EXPECT_EQ(call("choose_doc").resolved, "true");
  EXPECT_EQ(state_copy().settings.doc, (root_ / "notes.txt").string());
  EXPECT_EQ(state_copy().pending, waiting);
  EXPECT_EQ(read_file(root_ / "notes.txt"), "plain");
}

TEST_F(DocumentCommandsTest, AChosenDocumentThatCannotBeSavedIsRejectedWithTheReason) {
  FakeDialogs dialogs;
  services_.dialogs = &dialogs;
  auto files = std::make_shared<FailingFileSystem>();
  // Writing settings.json fails, with ENOSPC judging by the expected text.
  files->fail(FailingCall::write, "settings.json");
  with_state([&](bw::AppState& s) { s.file_system = files; });
  for (const char* name : {"choose_doc", "new_doc"}) {
    dialogs.answer = (root_ / (std::string(name) + ".docx")).string();
    EXPECT_EQ(call(name).rejected,
              "Couldn't save settings.json: No space left on device (os error 28) - the change is "
              "not on the disk yet")
        << name;
    // The choice stays in memory even though the command is rejected, and the reply says it is not
    // on disk yet.
    EXPECT_EQ(state_copy().settings.doc, *dialogs.answer) << name;
  }
  EXPECT_FALSE(saved());
}

TEST_F(DocumentCommandsTest, MissingServicesAnswerWithAText) {
  // This fixture sets neither dialogs nor an updater factory, so each of these four commands is
  // rejected with a text.
  for (const char* name : {"new_doc", "choose_doc", "check_update", "install_update"}) {
    Answer answer = call(name);
    EXPECT_TRUE(answer.rejected) << name;
  }
}

}  // namespace
}  // namespace bw_test
