// The commands behind the window's buttons and switches: open the document or the box folder,
// a new PIN, append now, add and delete inbox notes, and the two switches.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/reply.h"

namespace bw {

inline constexpr const char* kNoDocumentChosen = "No document chosen yet";

Reply open_doc();
Reply open_box();
Reply change_pin();
Reply retry_now();
Reply add_notes(const std::vector<std::uint64_t>& ids);
Reply delete_notes(const std::vector<std::uint64_t>& ids);
Reply set_auto_add(bool on);
Reply set_autostart(bool on);

}  // namespace bw
