// The `state` command: everything the page draws, as one compact JSON object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Never fails; `in_writer` always belongs to the `doc` reported.
Reply state_report(const StateProbes& probes);

// Entries of the folder whose name has the extension "md" exactly; 0 when it cannot be listed.
std::size_t count_md_entries(const std::filesystem::path& folder);
// The part after the last dot is "md" and that dot is not the first character.
bool has_md_extension(std::string_view file_name);

}  // namespace bw
