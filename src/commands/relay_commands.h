// The native half of the internet road: the mailboxes and key for the page, the outbox records
// still to post, and the hand-over of notes and Claude messages fetched from the mailbox.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/reply.h"
#include "core/records.h"

namespace bw {

Reply relay_info();
Reply outbox_info();
Reply outbox_posted(const std::vector<std::string>& uids);

struct RemoteDelivery {
  std::vector<Note> notes;
  std::vector<ClaudeMsg> claude;
};
// `notes` must be a list of notes; `claude` may be missing or null (no messages) or a list of
// messages. Every element is read before anything happens.
Result<RemoteDelivery> read_remote_delivery(const nlohmann::json& args);

// Writes the messages for Claude first and takes the notes only when that worked, so a failed
// call can be repeated without taking a note twice. Replies notes given + messages written.
Reply deliver_remote(RemoteDelivery delivery);

}  // namespace bw
