/*
 * Serves the relay commands. relay_info and outbox_info build their JSON replies by hand under a
 * read lock on the state, and outbox_posted marks outbox records by uid and saves.
 * read_remote_delivery checks a deliver_remote argument object completely; deliver_remote then
 * writes Claude messages and only after that takes the notes. The local read_list passes each
 * element through a reader and stops at the first bad one, naming its index.
 */
#include "commands/relay_commands.h"

#include <unordered_set>

#include "box_folder/claude_messages.h"
#include "commands/args.h"
#include "core/app_state.h"
#include "core/data_files.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "notes/intake.h"

namespace bw {
namespace {

// The command name placed in every argument error built in this file.
constexpr const char* kDeliver = "deliver_remote";

template <class T>
Result<std::vector<T>> read_list(const nlohmann::json& list, std::string_view key,
                                 Result<T> (*read_one)(const nlohmann::json&)) {
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Result<T> one = read_one(list[i]);
    if (!one) {
      // A bad third note gives "invalid argument `notes` of command `deliver_remote`: element 2: "
      // followed by the reader's text.
      return fail(
          argument_error(kDeliver, key, "element " + std::to_string(i) + ": " + one.error()));
    }
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

Reply relay_info() {
  // The reply is {"box":…,"key":…}, with both strings escaped by append_json_string.
  std::string out = "{\"box\":";
  {
    // The reader is scoped so the state is released before the closing brace is appended.
    StateReader state = read_state();
    append_json_string(out, state->settings.relay_box);
    out += ",\"key\":";
    append_json_string(out, state->settings.relay_key);
  }
  out += '}';
  return out;
}

Reply outbox_info() {
  std::string out = "{\"box\":";
  {
    StateReader state = read_state();
    append_json_string(out, state->settings.relay_out);
    out += ",\"key\":";
    append_json_string(out, state->settings.relay_key);
    out += ",\"items\":[";
    bool first = true;
    for (const OutNote& entry : state->outbox) {
      // Only records not yet posted are listed; the comma is written before every item except the
      // first.
      if (entry.posted) continue;
      if (!first) out += ',';
      first = false;
      append_compact(out, entry);
    }
  }
  out += "]}";
  return out;
}

Reply outbox_posted(const std::vector<std::string>& uids) {
  const std::unordered_set<std::string> posted(uids.begin(), uids.end());
  StateGuard state = lock_state();
  for (OutNote& entry : state->outbox) {
    // Unknown uids are ignored, and repeated ones mark the record once.
    if (posted.count(entry.uid)) entry.posted = true;
  }
  return saved_reply(save_state(*state), null_reply());
}

Result<RemoteDelivery> read_remote_delivery(const nlohmann::json& args) {
  RemoteDelivery delivery;
  const nlohmann::json* notes = find_arg(args, "notes");
  if (notes == nullptr) return fail(argument_error(kDeliver, "notes", "missing required key"));
  // The key is required, but an empty list is accepted and means no notes.
  if (!notes->is_array()) return fail(argument_error(kDeliver, "notes", "expected a list"));
  Result<std::vector<Note>> read_notes = read_list<Note>(*notes, "notes", &note_from_value);
  if (!read_notes) return fail(read_notes.error());
  delivery.notes = std::move(*read_notes);

  const nlohmann::json* claude = find_arg(args, "claude");
  // Missing or null leaves `claude` empty, which writes no files.
  if (claude != nullptr && !claude->is_null()) {
    if (!claude->is_array()) {
      return fail(argument_error(kDeliver, "claude", "expected a list or null"));
    }
    Result<std::vector<ClaudeMsg>> messages =
        read_list<ClaudeMsg>(*claude, "claude", &claude_msg_from_value);
    if (!messages) return fail(messages.error());
    delivery.claude = std::move(*messages);
  }
  return delivery;
}

Reply deliver_remote(RemoteDelivery delivery) {
  // Messages first, outside the lock: when one cannot be saved the page keeps the relay item and
  // sends it again; those already written are then skipped by name, and no note was taken yet.
  Result<std::size_t> written = write_claude_messages(delivery.claude, "internet");
  if (!written) return fail(written.error());
  const std::size_t given = delivery.notes.size();
  Status taken;
  // With no notes, take_incoming_notes is not called at all.
  if (given > 0) {
    // Notes that could not be saved were not taken: the page keeps the item and tries again.
    Result<NotesReply> reply = take_incoming_notes(std::move(delivery.notes), "internet");
    if (!reply.ok()) taken = fail(reply.error());
  }
  const std::size_t m = *written;
  // Logged even when taking the notes failed, since those files are already written; with 0
  // written, because every message was blank or already there, nothing is logged.
  if (m > 0) log_claude_messages(m, "internet");
  if (!taken) return fail(taken.error());
  // A decimal count: 3 notes and 2 new message files give "5".
  return std::to_string(given + m);
}

}  // namespace bw
