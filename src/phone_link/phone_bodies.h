// The JSON bodies of the phone link. Replies built as maps are written compact with their keys
// in ascending byte order, nested objects too; NotesReply keeps its field order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notes/intake.h"
#include "core/records.h"
#include "core/result.h"

namespace bw {

// The upload of POST /notes; the failure is the reader's text, with its line and column.
Result<Incoming> parse_incoming(std::string_view body);

// {"ok":..,"queued":..,"msg":..,"doc":..}
std::string write_notes_reply(const NotesReply& reply);

// One object per record, in list order: claude, note {items [{done, t}], kind, text, title},
// posted, ts, uid.
nlohmann::json outbox_to_json(const std::vector<OutNote>& outbox);

struct HelloFacts {
  bool claude = false;
  std::string doc;
  std::string name;
  std::string relay_box;
  std::string relay_key;
  std::string relay_out;
  std::string relay_url;
};

std::string error_reply(std::string_view error);               // {"error":..,"ok":false}
std::string hello_reply(const HelloFacts& facts);              // {"claude",..,"relay":{..}}
std::string outbox_reply(const std::vector<OutNote>& outbox);  // {"items":[..],"ok":true}
std::string ack_reply();                                       // {"ok":true}
std::string no_notes_reply(std::string_view msg);  // {"msg":..,"ok":true,"queued":false}

// The relay mailbox endpoint the phone posts into.
std::string relay_mailbox_url();

}  // namespace bw
