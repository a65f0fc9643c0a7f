// The phone's acknowledgement of collected outbox notes, and the age-out of posted ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace bw {

// Posted records older than this many seconds leave the outbox at an acknowledgement.
inline constexpr std::int64_t kPostedMaxAgeSeconds = 2592000;

// Whether one comma-separated piece counts: 1 to 32 hexadecimal digits, either case.
bool ack_id_filter(std::string_view piece);

// The pieces of the ids value (split at ",", not decoded or trimmed) that pass the filter, in
// order, duplicates kept.
std::vector<std::string> collect_ack_ids(std::string_view ids_value);

// Removes the records whose uid equals an acknowledged id and the posted records with a ts before
// now_seconds minus 30 days; the others keep their order. Returns whether any went.
bool remove_acknowledged(std::vector<OutNote>& outbox, const std::vector<std::string>& ids,
                         std::int64_t now_seconds);

// Takes the state lock, removes as above with the current time, and saves the data files when
// something went. The caller must not hold the lock.
void ack_outbox(const std::vector<std::string>& ids);
void ack_outbox(const std::vector<std::string>& ids, std::int64_t now_seconds);

}  // namespace bw
