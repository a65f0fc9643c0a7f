// Feeds arbitrary bytes to every record reader. Whatever reads must survive a write and a second
// read unchanged; nothing may crash, however deep or malformed the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/json_write.h"

namespace {

template <class T, class Read>
void check_pretty_round_trip(const bw::Result<T>& first, Read read) {
  if (!first.ok()) return;
  auto again = read(bw::to_pretty_json(*first));
  if (!again.ok() || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_pretty_round_trip(bw::deserialize_settings(text), bw::deserialize_settings);
  check_pretty_round_trip(bw::deserialize_batches(text), bw::deserialize_batches);
  check_pretty_round_trip(bw::deserialize_log_lines(text), bw::deserialize_log_lines);
  check_pretty_round_trip(bw::deserialize_in_notes(text), bw::deserialize_in_notes);
  check_pretty_round_trip(bw::deserialize_out_notes(text), bw::deserialize_out_notes);

  auto note = bw::deserialize_note(text);
  if (note.ok()) {
    auto again = bw::deserialize_note(bw::to_compact_json(*note));
    if (!again.ok() || !(*again == *note)) std::abort();
  }
  (void)bw::deserialize_notes(text);
  (void)bw::deserialize_items(text);
  (void)bw::deserialize_claude_msgs(text);
  (void)bw::deserialize_many(text);
  (void)bw::deserialize_incoming(text);

  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    auto from_value = bw::note_from_value(value);
    // Both paths take the same rule, so a note that reads from its value also reads from text
    // unless the text repeats one of its keys (a parsed value keeps only the last).
    if (note.ok() && (!from_value.ok() || !(*from_value == *note))) std::abort();
    (void)bw::claude_msg_from_value(value);
    (void)bw::items_from_value(value);
  }
  return 0;
}
