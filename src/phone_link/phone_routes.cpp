/*
 * Answers one phone request. OPTIONS is answered at once; every other request must pass the PIN
 * throttle with its "k" query value, then marks the phone linked and is routed by exact path to
 * the hello, outbox, acknowledgement or notes answer. Each answer reads or changes the shared
 * state under lock_state and ends by handing the request to send_reply, which takes it by move.
 */
#include "phone_link/phone_routes.h"

#include <string>
#include <utility>

#include "box_folder/box_folder.h"
#include "box_folder/claude_messages.h"
#include "core/app_state.h"
#include "core/data_files.h"
#include "core/names.h"
#include "core/text.h"
#include "notes/intake.h"
#include "phone_link/outbox_ack.h"
#include "phone_link/phone_bodies.h"

namespace bw {

namespace {

constexpr const char* kWrongPin = "Wrong PIN - check the PIN in Brindlewick on the PC";
constexpr const char* kHeldBack = "Too many wrong PINs - wait a minute, then try again";
constexpr const char* kNotWhole = "The notes didn't arrive whole - try again";
constexpr const char* kVia = "wifi";

void answer_hello(HttpRequest request) {
  HelloFacts facts;
  {
    auto state = lock_state();
    facts.doc = doc_file_name(state->settings.doc);
  }
  {
    auto state = lock_state();
    facts.relay_box = state->settings.relay_box;
    facts.relay_key = state->settings.relay_key;
    facts.relay_out = state->settings.relay_out;
  }
  facts.name = pc_name();
  facts.claude = claude_chat_on();
  facts.relay_url = relay_mailbox_url();
  send_reply(std::move(request), 200, hello_reply(facts));
}

void answer_outbox(HttpRequest request) {
  std::vector<OutNote> outbox;
  {
    auto state = lock_state();
    // The outbox is cloned under the lock and serialized after the lock is released, so building
    // and sending the reply never holds the state.
    outbox = clone_outbox(state->outbox);
  }
  send_reply(std::move(request), 200, outbox_reply(outbox));
}

void answer_outbox_ack(HttpRequest request, std::string_view query) {
  // The ids value is taken raw from the query; an acknowledgement with no valid ids still gets the
  // ok reply.
  ack_outbox(collect_ack_ids(query_value(query, "ids")));
  send_reply(std::move(request), 200, ack_reply());
}

void answer_notes(HttpRequest request) {
  auto body = request.read_body(kNotesBodyLimit);
  // A body that could not be read within kNotesBodyLimit, or that is not valid UTF-8, gets the
  // kNotWhole reply before any parsing.
  if (!body.ok() || !is_valid_utf8(*body)) {
    send_reply(std::move(request), 400, error_reply(kNotWhole));
    return;
  }
  auto incoming = parse_incoming(*body);
  if (!incoming.ok()) {
    send_reply(std::move(request), 400, error_reply("Bad notes: " + incoming.error()));
    return;
  }
  // A message that could not be written fails the whole upload before any note is taken, so
  // that the phone sends it again; the messages already written are skipped then.
  auto written = write_claude_messages(incoming->claude, kVia);
  if (!written.ok()) {
    send_reply(std::move(request), 400, error_reply(written.error()));
    return;
  }
  std::size_t n = *written;
  if (n > 0) log_claude_messages(n, kVia);
  if (incoming->notes.empty()) {
    // Only Claude messages, or nothing at all: n decides which text the phone shows.
    std::string msg = n == 0 ? "Nothing to send" : "Sent to Claude (on " + pc_name() + ")";
    send_reply(std::move(request), 200, no_notes_reply(msg));
    return;
  }
  // Notes that could not be saved were not taken: the phone keeps them and sends them again.
  Result<NotesReply> reply = take_incoming_notes(std::move(incoming->notes), kVia);
  if (!reply.ok()) {
    send_reply(std::move(request), 400, error_reply(reply.error()));
    return;
  }
  send_reply(std::move(request), 200, write_notes_reply(*reply));
}

}  // namespace

TargetParts split_target(std::string_view target) {
  std::size_t mark = target.find('?');
  // For example "/outbox_ack?k=1234&ids=ab" splits into "/outbox_ack" and "k=1234&ids=ab"; the "?"
  // belongs to neither.
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

std::string_view query_value(std::string_view query, std::string_view key) {
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The length test keeps piece[key.size()] in range; a piece "k=" with key "k" returns an empty
    // view, the same as a missing key.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
      return piece.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

void handle_phone_request(HttpRequest request, PinThrottle& throttle) {
  // OPTIONS gets its 204 before any PIN check, so it needs no PIN.
  if (request.method() == "OPTIONS") {
    send_reply(std::move(request), 204, "");
    return;
  }
  // Copies: the request moves on to the reply, and views into it would dangle.
  auto parts = split_target(request.target());
  std::string path(parts.path);
  std::string query(parts.query);

  std::string pin;
  {
    auto state = lock_state();
    // The PIN is copied out so the throttle, with its own mutex, runs without holding the state
    // lock.
    pin = state->settings.pin;
  }
  switch (throttle.admit(request.peer(), query_value(query, "k"), pin)) {
    case PinCheck::kRight:
      break;
    case PinCheck::kWrong:
      send_reply(std::move(request), 401, error_reply(kWrongPin));
      return;
    case PinCheck::kHeldBack:
      send_reply(std::move(request), 401, error_reply(kHeldBack));
      return;
  }
  {
    auto state = lock_state();
    // The save runs only on the request that flips the flag, not on every request.
    if (!state->settings.linked) {
      state->settings.linked = true;
      // A failure is in the diagnostic log; the next save tries again.
      (void)save_state(*state);
    }
  }

  if (path == "/outbox_ack") {
    answer_outbox_ack(std::move(request), query);
  } else if (path == "/outbox") {
    answer_outbox(std::move(request));
  } else if (path == "/hello") {
    answer_hello(std::move(request));
  } else if (path == "/notes") {
    answer_notes(std::move(request));
  } else {
    send_reply(std::move(request), 404, error_reply("not found"));
  }
}

}  // namespace bw
