/*
 * Turns the phone's comma-separated acknowledgement ids into a list, drops the matching records
 * from the shared outbox along with posted records past the age limit, and saves the state when
 * anything went, all under one hold of the state lock.
 */
#include "phone_link/outbox_ack.h"

#include <algorithm>
#include <unordered_set>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/data_files.h"

namespace bw {

bool ack_id_filter(std::string_view piece) {
  if (piece.empty() || piece.size() > 32) return false;
  return std::all_of(piece.begin(), piece.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::vector<std::string> collect_ack_ids(std::string_view ids_value) {
  std::vector<std::string> ids;
  for (;;) {
    // Empty pieces fail the filter, so "ab,,cd," yields just "ab" and "cd".
    std::size_t comma = ids_value.find(',');
    std::string_view piece = ids_value.substr(0, comma);
    if (ack_id_filter(piece)) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    ids_value.remove_prefix(comma + 1);
  }
  return ids;
}

bool remove_acknowledged(std::vector<OutNote>& outbox, const std::vector<std::string>& ids,
                         std::int64_t now_seconds) {
  // For example, now_seconds 3,000,000 gives a cutoff of 408,000: a posted record with ts 400,000
  // goes, one with ts 408,000 stays, and unposted records leave only by uid.
  std::int64_t cutoff = now_seconds - kPostedMaxAgeSeconds;
  std::unordered_set<std::string_view> acknowledged(ids.begin(), ids.end());
  auto gone = [&](const OutNote& entry) {
    return (entry.posted && entry.ts < cutoff) || acknowledged.contains(entry.uid);
  };
  return std::erase_if(outbox, gone) > 0;
}

void ack_outbox(const std::vector<std::string>& ids) {
  ack_outbox(ids, unix_seconds(std::chrono::system_clock::now()));
}

void ack_outbox(const std::vector<std::string>& ids, std::int64_t now_seconds) {
  auto state = lock_state();
  // A failed save is in the diagnostic log; the next save tries again.
  if (remove_acknowledged(state->outbox, ids, now_seconds)) (void)save_state(*state);
}

}  // namespace bw
