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
#include <unordered_map>

#include "commands/reply.h"
#include "core/app_state.h"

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

// The last report and what it was made of, with each inbox entry's compact text. The page asks
// every 1.5 s, and with thousands of notes the report runs to megabytes: while nothing changed it
// is the very same text, not built again, and after a change it is put together from the kept
// texts of the entries that stayed the same. Safe to share between threads.
class StateReportCache {
 public:
  // The report of this state and these inputs. A report whose text is the same as the last one
  // is the last one's shared text itself.
  ReplyText report(const AppState& state, const ReportInputs& inputs);

 private:
  // An entry as it was written, and its text.
  struct Entry {
    InNote entry;
    std::string json;
  };
  // The report's text; keeps the entries' texts for the next build.
  std::string build(const AppState& state, const ReportInputs& inputs);

  std::mutex mutex_;
  ReportInputs inputs_;
  std::shared_ptr<const std::string> text_;
  std::unordered_map<std::uint64_t, Entry> entries_;  // by id
};

// Never fails; `in_writer` always belongs to the `doc` reported. The same text as a fresh build
// in every case, and the cache's very text while it holds it.
ReplyText state_report(const StateProbes& probes, StateReportCache& cache);

// Entries of the folder whose name has the extension "md" exactly; 0 when it cannot be listed.
std::size_t count_md_entries(const std::filesystem::path& folder);
// The part after the last dot is "md" and that dot is not the first character.
bool has_md_extension(std::string_view file_name);

}  // namespace bw
