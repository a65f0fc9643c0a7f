/*
 * Helpers and a fixture for command handler tests. SetUp makes a private temporary root with data,
 * home and bin folders, and points HOME, PATH and the config variables into it. It installs a fake
 * xdg-open that records its arguments, and resets the process-wide app state with fixed settings.
 * Handlers run through call_raw with a Recorder kept in recorders_. Work they pass to run_task
 * runs on threads in tasks_, which finish_tasks joins. TearDown joins those threads before it
 * restores the environment and deletes the root.
 */
#include "command_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace bw_test {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parent folders are made first, and the stream is binary so line endings stay exactly as given.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bw::Note text_note(const std::string& title, const std::string& text) {
  bw::Note note;
  note.title = title;
  note.kind = "text";
  note.text = text;
  return note;
}

// ts grows with id, so entries with different ids get different, ordered times; received and via
// are the same for every entry.
bw::InNote inbox_entry(std::uint64_t id, const std::string& title, const std::string& added) {
  bw::InNote entry;
  entry.id = id;
  entry.ts = 1700000000 + static_cast<std::int64_t>(id);
  entry.received = "Tue 14 Nov, 22:13";
  entry.via = "wifi";
  entry.note = text_note(title, "text of " + title);
  entry.added = added;
  return entry;
}

// Every call saves the value that was current, even for a name set before. TearDown restores in
// reverse, so the value from before the test is the last one put back.
void CommandTest::set_env(const std::string& name, const std::optional<std::string>& value) {
  const char* old = getenv(name.c_str());
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

void CommandTest::SetUp() {
  // mkdtemp overwrites the six X's in the array itself, so the pattern must be a writable array,
  // not a string literal.
  char pattern[] = "/tmp/bw-commands-XXXXXX";
  root_ = mkdtemp(pattern);
  data_dir_ = root_ / "data";
  home_ = root_ / "home";
  bin_dir_ = root_ / "bin";
  fs::create_directories(data_dir_);
  fs::create_directories(home_);
  fs::create_directories(bin_dir_);
  fs::create_directories(root_ / "opened");

  set_env("HOME", home_.string());
  set_env("USERPROFILE", std::nullopt);
  set_env("XDG_CONFIG_HOME", (root_ / "config").string());
  set_env("XDG_DATA_HOME", (root_ / "share").string());
  set_env("COMPUTERNAME", "TESTPC");
  // PATH holds only bin_dir_, so any handler that runs xdg-open finds the script written below.
  set_env("PATH", bin_dir_.string());

  // Each call leaves one file holding its arguments, NUL-separated, put in place whole.
  const std::string out = (root_ / "opened").string();
  // $$ gives each run its own file name, so several opener calls in one test do not overwrite each
  // other.
  write_file(bin_dir_ / "xdg-open",
             "#!/bin/sh\n"
             "f='" +
                 out +
                 "/'$$\n"
                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.tmp\"\n"
                 "/bin/mv \"$f.tmp\" \"$f.call\"\n");
  // owner_all gives the owner read, write and execute, which the shell needs to run the script.
  fs::permissions(bin_dir_ / "xdg-open", fs::perms::owner_all);

  // The function-local static makes set_app_state run once per process; each test then replaces
  // the state under the lock.
  static const bool installed = bw::set_app_state(bw::AppState{});
  (void)installed;
  bw::AppState fresh;
  fresh.data_dir = data_dir_;
  fresh.settings.pin = "0420";
  fresh.settings.relay_box = "0123456789abcdef0123456789abcdef";
  fresh.settings.relay_key = "S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U=";
  fresh.settings.relay_out = "fedcba9876543210fedcba9876543210";
  *bw::lock_state() = std::move(fresh);

  services_ = bw::CommandServices{};
  // Tasks run on threads the fixture owns, so finish_tasks and TearDown can join them before the
  // temporary root is deleted.
  services_.run_task = [this](std::function<void()> task) { tasks_.emplace_back(std::move(task)); };
}

void CommandTest::TearDown() {
  finish_tasks();
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  saved_env_.clear();
  fs::remove_all(root_);
}

std::pair<bool, Answer> CommandTest::call_raw(const std::string& name, const nlohmann::json& args) {
  // The Recorder is owned by recorders_ for the rest of the test, so a handler that answers later
  // from a task still has a live target.
  recorders_.push_back(std::make_unique<Recorder>());
  Recorder& recorder = *recorders_.back();
  bool handled = bw::invoke_handler(services_, name, args, recorder.responder());
  return {handled, recorder.answer()};
}

Recorder& CommandTest::start(const std::string& name, const nlohmann::json& args) {
  // Unlike call, start does not join tasks, so a test can look at the recorder while work is still
  // running.
  auto [handled, answer] = call_raw(name, args);
  EXPECT_TRUE(handled) << name;
  return *recorders_.back();
}

Answer CommandTest::call(const std::string& name, const nlohmann::json& args) {
  auto [handled, answer] = call_raw(name, args);
  EXPECT_TRUE(handled) << name;
  finish_tasks();
  Answer final_answer = recorders_.back()->answer();
  // times counts answers, so a value above 1 means the handler responded more than once.
  EXPECT_LE(final_answer.times, 1) << name << " answered more than once";
  return final_answer;
}

void CommandTest::finish_tasks() {
  for (std::thread& t : tasks_) t.join();
  tasks_.clear();
}

void CommandTest::with_state(const std::function<void(bw::AppState&)>& change) {
  // The guard is held while change runs, so the edit happens under the state lock.
  bw::StateGuard state = bw::lock_state();
  change(*state);
}

bw::AppState CommandTest::state_copy() {
  return *bw::lock_state();
}

std::vector<std::vector<std::string>> CommandTest::opener_calls() const {
  std::vector<std::vector<std::string>> calls;
  // Only ".call" files count, so a call still being written as ".tmp" is skipped. Calls come in
  // directory order, not in the order they were made.
  for (const auto& entry : fs::directory_iterator(root_ / "opened")) {
    if (entry.path().extension() != ".call") continue;
    std::vector<std::string> args;
    std::string field;
    for (char c : read_file(entry.path())) {
      // Each NUL ends one argument; characters after the last NUL would be dropped.
      if (c == '\0') {
        args.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    calls.push_back(args);
  }
  return calls;
}

std::vector<std::vector<std::string>> CommandTest::wait_for_opener_calls(std::size_t count) const {
  // Generous: this only keeps a broken opener from hanging the test.
  for (int i = 0; i < 3000 && opener_calls().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return opener_calls();
}

}  // namespace bw_test
