// A fresh program state in a temporary data folder, the environment pointed at temporary
// folders (a stub opener on PATH that records what it was asked to open), and calls through
// invoke_handler with a responder that records the answer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "core/app_state.h"
#include "core/records.h"

namespace bw_test {

namespace fs = std::filesystem;

// What a command answered: exactly one of the two, or nothing yet.
struct Answer {
  std::optional<std::string> resolved;
  std::optional<std::string> rejected;
  int times = 0;
};

class Recorder {
 public:
  bw::Responder responder() {
    return bw::Responder{[this](bw::ReplyText json) { record(&Answer::resolved, json.json()); },
                         [this](std::string text) { record(&Answer::rejected, std::move(text)); }};
  }
  Answer answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  void record(std::optional<std::string> Answer::*slot, std::string value) {
    std::lock_guard lock(mutex_);
    answer_.*slot = std::move(value);
    ++answer_.times;
  }
  std::mutex mutex_;
  Answer answer_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

bw::Note text_note(const std::string& title, const std::string& text);
bw::InNote inbox_entry(std::uint64_t id, const std::string& title, const std::string& added = "");

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a command; task commands run on test threads that finish_tasks() joins.
  Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // Whether invoke_handler took the call, and what was answered by the time it returned.
  std::pair<bool, Answer> call_raw(const std::string& name, const nlohmann::json& args);
  // Starts a call and leaves its task running; the recorder shows the answer when it comes.
  Recorder& start(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  void finish_tasks();

  // Changes the state under its lock.
  void with_state(const std::function<void(bw::AppState&)>& change);
  bw::AppState state_copy();

  // Whether save_state ran since SetUp (the data folder starts empty).
  bool saved() const { return fs::exists(data_dir_ / "settings.json"); }
  std::string data_file(const std::string& name) const { return read_file(data_dir_ / name); }

  // The stub opener's calls so far, each as its argument list.
  std::vector<std::vector<std::string>> opener_calls() const;
  // Waits until the stub opener has been called `count` times (it runs detached).
  std::vector<std::vector<std::string>> wait_for_opener_calls(std::size_t count) const;
  void remove_opener() { fs::remove(bin_dir_ / "xdg-open"); }

  fs::path root_, data_dir_, home_, bin_dir_;
  bw::CommandServices services_;

 private:
  std::vector<std::thread> tasks_;
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  void set_env(const std::string& name, const std::optional<std::string>& value);
};

}  // namespace bw_test
