// The box-folder worker: files dropped into "To phone" and "From Claude" become outbox notes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>

namespace bw {

inline constexpr std::chrono::milliseconds kBoxScanPause{4000};

// Files that could not be moved out of a scanned folder. Each is passed over until its size or
// last-write time changes, so its notes are not queued a second time.
struct StuckFiles {
  struct Stamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written;
    bool operator==(const Stamp&) const = default;
  };
  std::map<std::filesystem::path, Stamp> files;
};

// One pass over "To phone", then "From Claude". Records reach the outbox (with one "out" log
// line and a save) only for files that were moved into "Sent".
void scan_box(StuckFiles& stuck);
// One pass that remembers nothing afterwards.
void scan_box();

// Body of the worker thread that set-up starts once: a scan at once, then `pause` after the end
// of each scan, for ever.
[[noreturn]] void box_poll_thread(std::chrono::milliseconds pause = kBoxScanPause);

}  // namespace bw
