// One running program per user: the first launch holds a lock file and listens on a Unix socket
// beside it; a later launch hands its arguments and working folder over that socket and ends.
// No GTK here; the host turns a handed-over launch into showing its window.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace bw {

// What one launch of the program brings: its arguments (program path first) and working folder.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// Held by the first launch for the life of the process.
class InstanceGuard {
 public:
  InstanceGuard(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Answers later launches on a thread of its own; `on_launch` runs on that thread once per
  // launch and must not block for long. Call once.
  void serve(std::function<void(Launch)> on_launch);

 private:
  int lock_fd_;
  int listen_fd_;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

// The first launch gets a guard; a later one has handed itself over (no guard).
struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;
  bool handed_over() const { return guard == nullptr; }
};

// Takes the lock in `dir` (which must exist and be private; the lock file then holds this
// process's id), or hands `self` to the program that holds it, waiting at most `wait` for it to
// accept. Fails when neither works.
Result<InstanceClaim> claim_single_instance(
    const std::filesystem::path& dir, const Launch& self,
    std::chrono::milliseconds wait = std::chrono::seconds(5));

// $XDG_RUNTIME_DIR/<identifier> when that variable is an absolute path, else a folder in the
// private per-user temporary folder; created mode 0700.
Result<std::filesystem::path> instance_dir();

// The message a later launch sends, and its reading (bounded; bad input is refused).
std::string encode_launch(const Launch& launch);
Result<Launch> decode_launch(std::string_view bytes);

}  // namespace bw
