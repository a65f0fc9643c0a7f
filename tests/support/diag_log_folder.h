// The diagnostic log of a test. The log folder is set once per process, so the first test names
// one in its own temporary folder, and a later test in the same process makes that folder again
// for as long as it runs.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/diag_log.h"

namespace bw_test {

class DiagLogFolder {
 public:
  explicit DiagLogFolder(const std::filesystem::path& app_data_dir) {
    bw::init_diag_log(app_data_dir);
    if (std::optional<std::filesystem::path> dir = bw::log_dir()) {
      dir_ = *dir;
      made_ = dir_;
      while (!std::filesystem::exists(made_.parent_path())) made_ = made_.parent_path();
      if (std::filesystem::exists(made_)) made_.clear();
      std::filesystem::create_directories(dir_);
    }
  }
  ~DiagLogFolder() {
    std::error_code ignored;
    if (!made_.empty()) std::filesystem::remove_all(made_, ignored);
  }
  DiagLogFolder(const DiagLogFolder&) = delete;
  DiagLogFolder& operator=(const DiagLogFolder&) = delete;

  // Every line written so far that holds `part`.
  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(dir_, ec)) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line);
      }
    }
    return found;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path made_;  // the outermost folder made here, removed at the end
};

}  // namespace bw_test
