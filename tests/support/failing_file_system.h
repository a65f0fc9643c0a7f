// A file system for the state that passes every call on to the operating system's, except those a
// test has chosen to fail: a write fails as on a full disk (after putting in what fitted), and a
// create, sync or rename fails with the error given.
#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"

namespace bw_test {

enum class FailingCall { create, write, sync, rename };

class FailingFileSystem : public bw::FileSystem {
 public:
  // From now on `call` fails with `error` for the data file `file` ("" for every file); with a
  // named file, only once `passes` more saves of it have gone through.
  void fail(FailingCall call, std::string file = "", int error = ENOSPC, int passes = 0) {
    std::lock_guard hold(mutex_);
    const int failing_from = passes + saves_[file];
    faults_.push_back({call, std::move(file), error, failing_from});
  }
  // Every call goes through again, as when the disk has room again.
  void heal() {
    std::lock_guard hold(mutex_);
    faults_.clear();
  }

  int create_temporary(std::string& path, int& fd) override {
    const std::string file = data_file_of(path);
    if (const int error = fault(FailingCall::create, file)) return error;
    const int result = os_->create_temporary(path, fd);
    if (result == 0) {
      std::lock_guard hold(mutex_);
      open_[fd] = file;
    }
    return result;
  }
  int write(int fd, std::string_view bytes) override {
    if (const int error = fault(FailingCall::write, file_of(fd))) {
      (void)os_->write(fd, bytes.substr(0, bytes.size() / 2));
      return error;
    }
    return os_->write(fd, bytes);
  }
  int sync(int fd) override {
    if (const int error = fault(FailingCall::sync, file_of(fd))) return error;
    return os_->sync(fd);
  }
  int close(int fd) override {
    {
      std::lock_guard hold(mutex_);
      open_.erase(fd);
    }
    return os_->close(fd);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (const int error = fault(FailingCall::rename, data_file_of(from))) return error;
    return os_->rename(from, to);
  }
  int remove(const std::string& path) override { return os_->remove(path); }

 private:
  struct Fault {
    FailingCall call;
    std::string file;
    int error;
    int failing_from;  // the number of the file's first save that fails, less one
  };

  // ".inbox.json.XXXXXX" (or its filled-in letters) belongs to "inbox.json".
  static std::string data_file_of(const std::string& temporary) {
    const std::string name = std::filesystem::path(temporary).filename().string();
    if (name.size() < 8 || name[0] != '.') return name;
    return name.substr(1, name.size() - 8);
  }
  std::string file_of(int fd) {
    std::lock_guard hold(mutex_);
    auto it = open_.find(fd);
    return it == open_.end() ? std::string() : it->second;
  }
  int fault(FailingCall call, const std::string& file) {
    std::lock_guard hold(mutex_);
    // Each save of a file begins with its temporary file: that counts the saves.
    if (call == FailingCall::create) ++saves_[file];
    for (const Fault& f : faults_) {
      if (f.call != call || (!f.file.empty() && f.file != file)) continue;
      if (saves_[file] > f.failing_from) return f.error;
    }
    return 0;
  }

  std::shared_ptr<bw::FileSystem> os_ = bw::os_file_system();
  std::mutex mutex_;
  std::vector<Fault> faults_;
  std::map<int, std::string> open_;
  std::map<std::string, int> saves_;  // per data file, since the start
};

}  // namespace bw_test
