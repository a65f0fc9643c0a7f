// The `state` command: everything the page draws, as one compact JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/reply.h"

namespace bw {

// The slow look-ups of the report. They run before the state lock is taken, so a stalled
// network share or route look-up never holds up the phone link or the other commands.
struct StateProbes {
  std::function<bool(const std::string& doc)> document_open;
  std::function<std::string()> local_ip;
};
StateProbes real_state_probes();

// What a report is made of: the state as of a revision and what the probes found.
struct ReportInputs {
  std::uint64_t revision = 0;
  bool in_writer = false;
  std::string ip;
  std::string name;
  std::string box_dir;
  std::size_t claude_waiting = 0;
  bool operator==(const ReportInputs&) const = default;
};

// The last report's text and what it was made of. The page asks every 1.5 s, and with thousands
// of notes the text runs to megabytes: while nothing changed, it is not built again. Safe to
// share between threads.
class StateReportCache {
 public:
  // The text made of these inputs, or null.
  std::shared_ptr<const std::string> find(const ReportInputs& inputs) const;
  void keep(const ReportInputs& inputs, std::shared_ptr<const std::string> text);

 private:
  mutable std::mutex mutex_;
  ReportInputs inputs_;
  std::shared_ptr<const std::string> text_;
};

// Never fails; `in_writer` always belongs to the `doc` reported. The same text as a fresh build
// in every case, taken from the cache when it holds it.
Reply state_report(const StateProbes& probes, StateReportCache& cache);

// Entries of the folder whose name has the extension "md" exactly; 0 when it cannot be listed.
std::size_t count_md_entries(const std::filesystem::path& folder);
// The part after the last dot is "md" and that dot is not the first character.
bool has_md_extension(std::string_view file_name);

}  // namespace bw
