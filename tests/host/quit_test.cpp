// The tray's Quit ends the process, so each case runs it in a child and looks at what the child
// left on the disk: the data files written whole, or, when they cannot be, the lost changes
// named in the diagnostic log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/data_files.h"
#include "core/diag_log.h"
#include "host/gtk_dialogs.h"
#include "host/host.h"
#include "host/tray.h"
#include "support/failing_file_system.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string diag_text(const fs::path& logs) {
  std::string text;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(logs, ec)) text += read_all(file.path());
  return text;
}

TEST(Quit, TheTraysQuitSavesWhatIsOnlyInMemory) {
  struct Case {
    std::string label;
    bool disk_full;
    bool inbox_on_disk;  // inbox.json holds the note afterwards
    std::string diag;    // a part of the diagnostic log afterwards, or ""
  };
  const std::vector<Case> cases = {
      {"room on the disk", false, true, ""},
      {"the disk still full", true, false,
       "!!! Not on the disk and lost as the program ends - settings.json: pin; pending.json; "
       "log.json; inbox.json: new notes \"Milk\"; outbox.json"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    std::string pattern = (fs::temp_directory_path() / "bw-quit-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path data = root / "data";
    fs::create_directories(data);
    {
      // What the disk held before: an older PIN, an empty inbox.
      AppState before;
      before.data_dir = data;
      before.settings.pin = "1111";
      ASSERT_TRUE(save_state(before).ok());
    }

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      init_diag_log(root / "app");
      auto files = std::make_shared<bw_test::FailingFileSystem>();
      AppState state;
      state.data_dir = data;
      state.file_system = files;
      state.settings.pin = "2222";
      InNote entry;
      entry.id = 1;
      entry.note.title = "Milk";
      state.inbox = {entry};
      files->fail(bw_test::FailingCall::write);
      (void)save_state(state);  // the change stays in memory only
      if (!c.disk_full) files->heal();
      if (!set_app_state(state)) *lock_state() = std::move(state);
      Host host;
      host.state_ready = true;
      on_tray_menu(host, "quit");
      ::_exit(3);  // not reached: Quit ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::vector<InNote> inbox = load_list<InNote>(data, "inbox.json");
    EXPECT_EQ(inbox.size(), c.inbox_on_disk ? 1u : 0u);
    EXPECT_EQ(load_settings(data).pin, c.inbox_on_disk ? "2222" : "1111");
    const std::string diag = diag_text(root / "app" / "logs");
    if (c.diag.empty()) {
      EXPECT_EQ(diag.find("lost as the program ends"), std::string::npos) << diag;
    } else {
      EXPECT_NE(diag.find(c.diag), std::string::npos) << diag;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

}  // namespace
}  // namespace bw
