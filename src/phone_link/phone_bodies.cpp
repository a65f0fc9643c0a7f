/*
 * Builds the JSON texts the phone link sends. Most replies are plain nlohmann::json objects, whose
 * map storage puts keys in byte order whatever order the literals list them in. The notes reply
 * uses ordered_json, so its fields come out in the order they are assigned. Every reply is dumped
 * on one line, with non-ASCII kept as raw UTF-8.
 */
#include "phone_link/phone_bodies.h"

#include "core/json_read.h"
#include "core/maker_server.h"

namespace bw {

namespace {

using Json = nlohmann::json;  // objects are std::map: keys come out in ascending byte order

// Compact; non-ASCII written as it is; text that is not UTF-8 (never expected) becomes U+FFFD
// instead of throwing.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json note_to_json(const Note& note) {
  Json items = Json::array();
  for (const Item& item : note.items) items.push_back(Json{{"done", item.done}, {"t", item.t}});
  return Json{
      {"items", std::move(items)}, {"kind", note.kind}, {"text", note.text}, {"title", note.title}};
}

}  // namespace

Result<Incoming> parse_incoming(std::string_view body) {
  return deserialize_incoming(body);
}

std::string write_notes_reply(const NotesReply& reply) {
  // ordered_json keeps insertion order, so the text begins with "ok", then "queued", "msg" and
  // "doc", unlike the sorted replies below.
  nlohmann::ordered_json out;
  out["ok"] = reply.ok;
  out["queued"] = reply.queued;
  out["msg"] = reply.msg;
  out["doc"] = reply.doc;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json outbox_to_json(const std::vector<OutNote>& outbox) {
  Json items = Json::array();
  for (const OutNote& entry : outbox) {
    items.push_back(Json{{"claude", entry.claude},
                         {"note", note_to_json(entry.note)},
                         {"posted", entry.posted},
                         {"ts", entry.ts},
                         {"uid", entry.uid}});
  }
  return items;
}

std::string error_reply(std::string_view error) {
  return compact(Json{{"error", error}, {"ok", false}});
}

std::string hello_reply(const HelloFacts& facts) {
  // The nested "relay" object is a map as well, so its keys also come out sorted: box, key, out,
  // url.
  return compact(Json{{"claude", facts.claude},
                      {"doc", facts.doc},
                      {"name", facts.name},
                      {"ok", true},
                      {"relay",
                       {{"box", facts.relay_box},
                        {"key", facts.relay_key},
                        {"out", facts.relay_out},
                        {"url", facts.relay_url}}}});
}

std::string outbox_reply(const std::vector<OutNote>& outbox) {
  return compact(Json{{"items", outbox_to_json(outbox)}, {"ok", true}});
}

std::string ack_reply() {
  return compact(Json{{"ok", true}});
}

std::string no_notes_reply(std::string_view msg) {
  return compact(Json{{"msg", msg}, {"ok", true}, {"queued", false}});
}

std::string relay_mailbox_url() {
  return maker_server_origin() + "/api/notes.php";
}

}  // namespace bw
