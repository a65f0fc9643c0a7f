// Shared set-up of the intake and retry worker tests: the process-wide state reset to a fresh
// AppState over a private data folder, and a real document to append to.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/app_state.h"
#include "core/records.h"
#include "document/new_doc.h"
#include "document/zip_package.h"

namespace bw::testing {

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state can be set once per process; other test files may have set it already.
    (void)set_app_state(AppState{});
    std::string pattern = (std::filesystem::temp_directory_path() / "bw-intake-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    data_dir_ = dir_ / "data";
    std::filesystem::create_directories(data_dir_);
    setenv("COMPUTERNAME", "TESTPC", 1);
    auto guard = lock_state();
    *guard = AppState{};
    guard->data_dir = data_dir_;
  }

  void TearDown() override {
    unsetenv("COMPUTERNAME");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A new document holding only its title, made the way the program makes one.
  std::filesystem::path make_document(const std::string& file_name) {
    const std::filesystem::path path = dir_ / file_name;
    const Status made = write_new_document(path, false);
    EXPECT_TRUE(made.ok()) << made.error();
    return path;
  }

  static std::string word_text(const std::filesystem::path& path) {
    Result<std::string> text = read_zip_entry(path, "word/document.xml");
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? *text : std::string();
  }

  bool saved() const { return std::filesystem::exists(data_dir_ / "pending.json"); }

  static InNote entry(std::uint64_t id, std::string added = "") {
    InNote e;
    e.id = id;
    e.note.title = "note " + std::to_string(id);
    e.note.kind = "text";
    e.note.text = "text " + std::to_string(id);
    e.added = std::move(added);
    return e;
  }

  std::filesystem::path dir_;
  std::filesystem::path data_dir_;
};

}  // namespace bw::testing
